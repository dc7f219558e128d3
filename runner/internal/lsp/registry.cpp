#include "runner/internal/lsp/registry.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::lsp {
namespace {

std::string normal(std::string_view s) { return base::lowerASCII(base::trimView(s)); }

bool executableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::optional<server> serverFor(std::string_view lang) {
  std::string key = normal(lang);
  if (key == "go") return server{"go", "gopls", {}};
  if (key == "ts") return server{"ts", "typescript-language-server", {"--stdio"}};
  if (key == "python") return server{"python", "pyright-langserver", {"--stdio"}};
  return std::nullopt;
}

std::string installHint(std::string_view lang) {
  if (lang == "go") return "install gopls: go install golang.org/x/tools/gopls@latest";
  if (lang == "ts") return "install it: npm i -g typescript-language-server typescript";
  if (lang == "python") return "install it: npm i -g pyright  (or pip install pyright)";
  return "";
}

std::vector<std::string> extraBinDirs(std::string_view gopath, std::string_view home) {
  std::vector<std::string> dirs;
  if (!gopath.empty()) dirs.push_back(base::fs::join(gopath, "bin"));
  if (!home.empty()) {
    dirs.push_back(base::fs::join(home, "go", "bin"));
    dirs.push_back(base::fs::join(home, ".local", "bin"));
  }
  return dirs;
}

base::Result<std::string> resolve(std::string_view name, const std::vector<std::string>& binDirs) {
  if (auto p = base::proc::lookPath(name)) return *p;
  for (const auto& dir : binDirs) {
    std::string path = base::fs::join(dir, name);
    if (executableFile(path)) return path;
  }
  return base::fail(
      base::Error(fmt::format("{} not found on PATH or in the standard install locations", name)));
}

base::proc::Command commandFor(const std::string& path, const server& s, const std::string& root) {
  base::proc::Command c;
  c.argv.push_back(path);
  for (const auto& a : s.Args) c.argv.push_back(a);
  c.dir = root;
  c.env = runnerenv::Environ();
  if (s.Lang == "go") c.env->push_back("GOTOOLCHAIN=local");
  c.stdinMode = base::proc::Stdin::kPipe;
  c.stdoutMode = base::proc::Output::kChunks;
  c.stderrMode = base::proc::Output::kDiscard;
  return c;
}

base::Result<std::string> ownTsserver(const std::vector<std::string>& binDirs) {
  auto program = resolve("tsserver", binDirs);
  if (!program) return base::fail(program.error());
  auto real = base::fs::realPath(*program);
  if (!real) return base::fail(real.error());
  std::string lib =
      base::fs::join(base::fs::dirName(base::fs::dirName(*real)), "lib", "tsserver.js");
  auto st = base::fs::stat(lib);
  if (!st || !st->isFile()) {
    return base::fail(base::Error(fmt::format("{} has no {} beside it", *real, lib)));
  }
  return lib;
}

base::Result<base::json::Value> pinnedOptions(const server& s,
                                              const std::vector<std::string>& binDirs) {
  if (s.Lang != "ts") return base::json::Value();
  auto tsserver = ownTsserver(binDirs);
  if (!tsserver) return base::fail(tsserver.error());
  return base::json::Value{{"tsserver", {{"path", *tsserver}}}};
}

namespace {

void overlay(base::json::Value& into, const base::json::Value& from) {
  if (!from.is_object() || !into.is_object()) {
    into = from;
    return;
  }
  for (const auto& [k, v] : from.items()) {
    auto it = into.find(k);
    if (it == into.end()) {
      into[k] = v;
    } else {
      overlay(*it, v);
    }
  }
}

}  // namespace

void pinOptions(base::json::Value& params, const base::json::Value& pinned) {
  if (!pinned.is_object() || !params.is_object()) return;
  base::json::Value& opts = params["initializationOptions"];
  if (!opts.is_object()) opts = base::json::Value::object();
  overlay(opts, pinned);
}

}  // namespace runner::lsp
