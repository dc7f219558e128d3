#include "runner/internal/projectid/projectid.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "base/fs.h"
#include "base/proc/process.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::projectid {
namespace {

constexpr std::array<std::string_view, 9> kSkip = {
    "node_modules", ".git", "vendor", "dist", "build", ".venv", "target", ".next", ".turbo"};

std::string nfc(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
      &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0 || out == nullptr) return std::string(s);  // not UTF-8: the bytes as they are
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return r;
}

}  // namespace

std::string firstLine(std::string_view text) {
  size_t nl = text.find('\n');
  return base::trim(nl == std::string_view::npos ? text : text.substr(0, nl));
}

std::pair<std::string, base::Status> git(const std::string& folder,
                                         const std::vector<std::string>& args) {
  base::proc::Command cmd;
  cmd.argv = runnerenv::gitReadArgv(args);
  // git here only reads, in the read form; it never gets the runner's credentials and never
  // prompts.
  std::vector<std::string> env = runnerenv::Environ();
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  cmd.env = std::move(env);
  cmd.dir = folder;
  cmd.stdoutMode = base::proc::Output::kCapture;
  base::proc::Outcome o = base::proc::run(base::Context::background(), std::move(cmd));
  return {std::move(o.stdoutText), o.status};
}

std::string normaliseRemote(std::string_view remote) {
  std::string s = firstLine(remote);
  if (s.empty()) return s;
  for (std::string_view prefix : {"ssh://", "https://", "http://", "git://"}) {
    if (s.starts_with(prefix)) s.erase(0, prefix.size());
  }
  if (size_t at = s.find('@'); at != std::string::npos) s.erase(0, at + 1);
  std::replace(s.begin(), s.end(), ':', '/');
  if (s.ends_with(".git")) s.resize(s.size() - 4);
  return base::lowerUnicode(base::trimView(s, "/"));
}

std::pair<std::string, bool> fromGit(const std::string& folder) {
  auto [roots, st] = git(folder, {"rev-list", "--max-parents=0", "HEAD"});
  if (!st || base::trim(roots).empty()) return {"", false};
  auto [origin, ignored] = git(folder, {"remote", "get-url", "origin"});
  (void)ignored;
  std::string text = firstLine(roots) + "|" + normaliseRemote(origin);
  return {base::sha256Hex(text), true};
}

std::string Shape(const std::string& folder) {
  std::vector<std::string> items;
  auto top = base::fs::lstat(folder);
  if (top && top->isSymlink()) {
    // A starting folder that is a link is not walked: it is one link item.
    auto target = base::fs::readLink(folder);
    items.push_back(std::string(".") + std::string(1, '\0') + "->" +
                    nfc(target ? *target : std::string()));
  } else if (top && top->isDir()) {
    (void)base::fs::walk(
        folder,
        [&](const base::fs::WalkEntry& e) {
          if (e.type == base::fs::Type::kDir) {
            bool skip = std::find(kSkip.begin(), kSkip.end(), e.name) != kSkip.end();
            return skip ? base::fs::WalkAction::kSkipDir : base::fs::WalkAction::kContinue;
          }
          std::string item = nfc(e.rel);
          if (e.type == base::fs::Type::kSymlink) {
            auto target = base::fs::readLink(e.path);
            item += std::string(1, '\0') + "->" + nfc(target ? *target : std::string());
          }
          items.push_back(std::move(item));
          return base::fs::WalkAction::kContinue;
        },
        [](const std::string&, const base::Error&) { return base::fs::WalkAction::kSkipDir; });
  }
  std::sort(items.begin(), items.end());
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += items[i];
  }
  return base::sha256Hex(joined);
}

Identity Of(const std::string& folder) {
  if (auto [id, ok] = fromGit(folder); ok) return {id, "git"};
  return {Shape(folder), "shape"};
}

}  // namespace runner::projectid
