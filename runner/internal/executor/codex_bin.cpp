#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/executor/codex.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::executor {
namespace {

constexpr auto kVersionLimit = std::chrono::seconds(5);

bool wholeNumber(std::string_view s, long& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!base::isDigit(c)) return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::optional<SemVersion> versionOfWord(std::string_view w) {
  if (w.starts_with('v')) w.remove_prefix(1);
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
    size_t dot = w.find('.');
    if (dot == std::string_view::npos) break;
    parts.push_back(w.substr(0, dot));
    w.remove_prefix(dot + 1);
  }
  parts.push_back(w);  // the rest, when three dots or more: the fourth part
  if (parts.size() < 3) return std::nullopt;
  SemVersion v;
  std::string_view p = parts[2];
  size_t digits = 0;
  while (digits < p.size() && base::isDigit(p[digits])) ++digits;
  if (!wholeNumber(parts[0], v.major) || !wholeNumber(parts[1], v.minor) ||
      !wholeNumber(p.substr(0, digits), v.patch)) {
    return std::nullopt;
  }
  return v;
}

// The folder of the runner's own program; "" when it cannot be read.
std::string selfFolder() {
  auto exe = base::fs::readLink("/proc/self/exe");
  return exe ? base::fs::dirName(*exe) : std::string();
}

}  // namespace

bool SemVersion::greater(const SemVersion& o) const {
  if (major != o.major) return major > o.major;
  if (minor != o.minor) return minor > o.minor;
  return patch > o.patch;
}

SemVersion parseCodexVersion(std::string_view output) {
  std::vector<std::string_view> words;
  for (size_t i = 0; i < output.size();) {
    while (i < output.size() && base::isSpace(output[i])) ++i;
    size_t start = i;
    while (i < output.size() && !base::isSpace(output[i])) ++i;
    if (i > start) words.push_back(output.substr(start, i - start));
  }
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    if (auto v = versionOfWord(*it)) return *v;
  }
  return {};
}

SemVersion codexVersion(const std::string& program) {
  base::proc::Command cmd;
  cmd.argv = {program, "--version"};
  cmd.env = runnerenv::Environ();
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.combineOutput = true;
  cmd.captureLimit = 64 << 10;
  cmd.timeout = kVersionLimit;
  base::proc::Outcome o = base::proc::run(base::Context::background(), std::move(cmd));
  if (!o.ok()) return {};
  return parseCodexVersion(o.stdoutText);
}

std::string resolveCodexBinFrom(const std::string& configured, std::string_view pathList,
                                const std::string& selfDir) {
  if (!isBlank(configured)) return configured;
  std::vector<std::string> candidates;
  if (auto found = base::proc::lookPath("codex", pathList)) candidates.push_back(*found);
  if (!selfDir.empty()) {
    std::string beside = base::fs::join(selfDir, "codex");
    struct stat st;
    if (::stat(beside.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) candidates.push_back(beside);
  }
  if (candidates.empty()) return "codex";

  std::string best = candidates[0];
  SemVersion bestVersion = codexVersion(best);
  for (size_t i = 1; i < candidates.size(); ++i) {
    SemVersion v = codexVersion(candidates[i]);
    if (v.greater(bestVersion)) {
      best = candidates[i];
      bestVersion = v;
    }
  }
  return best;
}

std::string ResolveCodexBin(const std::string& configured, std::string_view pathList) {
  if (!isBlank(configured)) return configured;
  return resolveCodexBinFrom(configured, pathList, selfFolder());
}

}  // namespace runner::executor
