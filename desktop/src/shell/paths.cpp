#include "desktop/src/shell/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/env.h"
#include "base/fs.h"

namespace desktop::shell {

namespace fs = std::filesystem;

namespace {

base::Result<fs::path> xdgHome(const base::Environment& env, std::string_view var,
                               std::string_view fallback) {
  if (std::string v = env.get(var); !v.empty() && fs::path(v).is_absolute()) return fs::path(v);
  std::string home = env.get("HOME");
  if (home.empty()) return base::fail(base::errorf("{} unset and HOME unknown", var));
  return fs::path(home) / fallback;
}

}  // namespace

base::Result<fs::path> dataHome(const base::Environment& env) {
  return xdgHome(env, "XDG_DATA_HOME", ".local/share");
}
base::Result<fs::path> configHome(const base::Environment& env) {
  return xdgHome(env, "XDG_CONFIG_HOME", ".config");
}
base::Result<fs::path> cacheHome(const base::Environment& env) {
  return xdgHome(env, "XDG_CACHE_HOME", ".cache");
}

base::Result<fs::path> runtimeDir(const base::Environment& env) {
  if (std::string v = env.get("XDG_RUNTIME_DIR"); !v.empty() && fs::path(v).is_absolute()) {
    return fs::path(v);
  }
  // The fallback must be ours alone: made 0700, and refused when someone else owns it.
  fs::path dir = fs::path(base::tempFolder()) / ("vemora-runtime-" + std::to_string(getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(base::sysError("mkdir " + dir.string(), errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return base::fail(base::sysError("stat " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    return base::fail(base::errorf("runtime folder {} is not private to this user", dir.string()));
  }
  return dir;
}

base::Result<AppPaths> appPaths(const base::Environment& env, std::string_view identifier) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
      identifier == "..") {
    return base::fail(base::errorf("bad application identifier {}", base::quote(identifier)));
  }
  auto data = dataHome(env);
  if (!data) return base::fail(data.error());
  auto config = configHome(env);
  if (!config) return base::fail(config.error());
  auto cache = cacheHome(env);
  if (!cache) return base::fail(cache.error());
  AppPaths p;
  p.appData = *data / identifier;
  p.appLocalData = *data / identifier;
  p.appLog = p.appLocalData / "logs";
  p.appConfig = *config / identifier;
  p.appCache = *cache / identifier;
  return p;
}

base::Result<fs::path> currentExe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(base::errorf("read /proc/self/exe: {}", ec.message()));
  return p;
}

base::Status writeStateFile(const std::filesystem::path& path, std::string_view text) {
  base::Status st;
  if (path.has_parent_path()) st = base::fs::makePrivateDir(path.parent_path().string());
  if (st) st = base::fs::writePrivateFile(path.string(), text);
  if (!st) {
    std::fprintf(stderr, "state: cannot write %s: %s\n", base::quote(path.string()).c_str(),
                 st.error().message().c_str());
  }
  return st;
}

}  // namespace desktop::shell
