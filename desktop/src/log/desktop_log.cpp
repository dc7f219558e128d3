#include "desktop/src/log/desktop_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/fd.h"

namespace desktop::log {

namespace fs = std::filesystem;

std::string desktop_log_stamp(int64_t unixSeconds) {
  int64_t secs = unixSeconds < 0 ? 0 : unixSeconds;
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  // Civil date from a day count: eras of 400 years, months counted from March.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, sod / 3600, sod / 60 % 60,
                     sod % 60);
}

void append_desktop_log_in(const std::optional<fs::path>& logDir, std::string_view message,
                           int64_t unixSeconds) {
  std::string echo = std::string(message) + "\n";
  std::fwrite(echo.data(), 1, echo.size(), stderr);
  std::fflush(stderr);
  if (!logDir) return;
  std::error_code ec;
  fs::create_directories(*logDir, ec);
  fs::path file = *logDir / "desktop.log";
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 &&
      static_cast<std::uintmax_t>(st.st_size) > kDesktopLogLimit) {
    ::unlink(file.c_str());
  }
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  // One write per line: lines of concurrent callers never mix.
  std::string line = desktop_log_stamp(unixSeconds) + " " + std::string(message) + "\n";
  ssize_t n;
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

void append_desktop_log(shell::Process& process, std::string_view message) {
  std::optional<fs::path> dir;
  if (auto p = process.paths()) dir = p->appLog;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  append_desktop_log_in(dir, message,
                        std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace desktop::log
