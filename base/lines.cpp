#include "base/lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/fd.h"

namespace base {

Status forEachLine(const std::string& path, size_t maxLine,
                   const std::function<void(std::string_view line)>& take) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open " + path, errno));
  std::string buf;
  bool skipping = false;  // inside a line longer than maxLine
  constexpr size_t kChunk = 256u << 10;
  for (;;) {
    size_t old = buf.size();
    buf.resize(old + kChunk);
    ssize_t n = ::read(fd.get(), buf.data() + old, kChunk);
    if (n < 0) {
      buf.resize(old);
      if (errno == EINTR) continue;
      return fail(sysError("read " + path, errno));
    }
    buf.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (skipping) {
        skipping = false;
        continue;
      }
      if (nl - start <= maxLine) take(std::string_view(buf).substr(start, nl - start));
    }
    buf.erase(0, start);
    if (buf.size() > maxLine) {
      skipping = true;
      buf.clear();
    }
  }
  if (!skipping && !buf.empty() && buf.size() <= maxLine) take(buf);
  return {};
}

Status appendLine(const std::string& path, std::string line, bool sync) {
  line.push_back('\n');
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(sysError("open " + path, errno));
  // A torn last line (a write cut short by a crash) would swallow this one into it.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat " + path, errno));
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t got;
    do {
      got = ::pread(fd.get(), &last, 1, st.st_size - 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(sysError("read " + path, errno));
    if (got == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  // O_APPEND puts each write at the end; a short write is finished by the next ones.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write " + path, errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (sync && ::fsync(fd.get()) != 0) return fail(sysError("sync " + path, errno));
  return {};
}

}  // namespace base
