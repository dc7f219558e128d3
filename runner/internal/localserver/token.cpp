#include "runner/internal/localserver/token.h"

#include <unistd.h>

#include <array>
#include <charconv>

#include "base/fs.h"
#include "base/random.h"
#include "base/strings.h"

namespace runner::localserver {
base::Result<std::string> randomLocalToken() {
  auto token = base::randomHex(32);
  if (!token) return base::fail(base::wrapf(token.error(), "random source: {}"));
  return token;
}

base::Result<std::string> terminalAuth(const std::string& given,
                                       const std::function<base::Result<std::string>()>& mint) {
  if (!base::trimView(given).empty()) return given;
  return mint();
}

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& part : base::split(text, ',')) {
    if (auto item = base::trimView(part); !item.empty()) out.emplace_back(item);
  }
  return out;
}

long long declaredPid(const std::string& path) {
  auto data = base::fs::readFile(path, 4096);
  if (!data) return 0;
  std::string_view s = base::trimView(*data);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return n;
}

std::pair<Cleanup, base::Status> writePidFile(const std::string& path) {
  Cleanup none = [] {};
  if (path.empty()) return {none, {}};
  if (auto st = base::fs::makeDirAll(base::fs::dirName(path), 0755); !st) return {none, st};
  long long pid = ::getpid();
  // A pid file names a live process: after a crash it is stale anyway, so it is not synced.
  if (auto st = base::fs::replaceFile(path, std::to_string(pid) + "\n", 0644); !st) {
    return {none, st};
  }
  // Another runner may have taken the file over since; its pid file is left alone.
  return {[path, pid] {
            if (declaredPid(path) == pid) ::unlink(path.c_str());
          },
          {}};
}

}  // namespace runner::localserver
