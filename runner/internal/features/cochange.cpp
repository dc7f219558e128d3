#include "runner/internal/features/cochange.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::features {
namespace {

bool isCommitLine(std::string_view line) {
  return line.size() == 40 && std::ranges::all_of(line, base::isLowerHex);
}

base::proc::Outcome git(const base::Context& ctx, const std::vector<std::string>& args) {
  base::proc::Command cmd;
  cmd.argv = runnerenv::gitReadArgv(args);
  cmd.env = runnerenv::Environ();
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.captureLimit = kHistoryByteCap;
  cmd.timeout = kHistoryTimeLimit;
  return base::proc::run(ctx, std::move(cmd));
}

// A log cut at the cap ends in a commit that may have lost paths: keep the commits before it.
std::string_view wholeCommits(std::string_view log) {
  size_t end = log.size();
  while (end > 0) {
    size_t start = log.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = log.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (isCommitLine(line)) return log.substr(0, start);
    if (start == 0) break;
    end = start - 1;
  }
  return {};
}

}  // namespace

PairWeights parseCoChange(std::string_view log, const PathSet* only, int maxCommitFiles) {
  std::vector<std::vector<std::string_view>> commits;
  std::vector<std::string_view> current;
  size_t start = 0;
  while (start < log.size()) {
    size_t nl = log.find('\n', start);
    if (nl == std::string_view::npos) nl = log.size();
    std::string_view line = log.substr(start, nl - start);
    start = nl + 1;
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!isCommitLine(line)) {
      current.push_back(line);
    } else if (!current.empty()) {
      commits.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) commits.push_back(std::move(current));

  std::map<std::string_view, int> perFile;
  std::map<std::pair<std::string_view, std::string_view>, int> together;
  for (const auto& commit : commits) {
    if (commit.size() > static_cast<size_t>(maxCommitFiles)) continue;
    std::vector<std::string_view> kept;
    for (std::string_view p : commit) {
      if (std::find(kept.begin(), kept.end(), p) != kept.end()) continue;
      if (only != nullptr && !only->contains(p)) continue;
      kept.push_back(p);
    }
    for (std::string_view p : kept) ++perFile[p];
    for (size_t i = 0; i < kept.size(); ++i) {
      for (size_t j = i + 1; j < kept.size(); ++j) {
        auto key = kept[i] < kept[j] ? std::pair(kept[i], kept[j]) : std::pair(kept[j], kept[i]);
        ++together[key];
      }
    }
  }
  PairWeights out;
  for (const auto& [key, both] : together) {
    if (both < 2) continue;
    int either = perFile[key.first] + perFile[key.second] - both;
    if (either <= 0) continue;
    out[Pair{std::string(key.first), std::string(key.second)}] =
        static_cast<double>(both) / static_cast<double>(either);
  }
  return out;
}

PairWeights CoChange(const base::Context& ctx, const std::string& root,
                     const std::vector<File>& files, int minCommits, int maxCommitFiles) {
  auto count = git(ctx, {"-C", root, "rev-list", "--count", "HEAD"});
  if (!count.ok()) return {};
  std::string_view digits = base::trimView(count.stdoutText);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), base::isDigit)) return {};
  int64_t commits = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), commits);
  // A count too large to read is surely above the floor.
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return {};
  if (ec == std::errc() && commits < minCommits) return {};

  auto log = git(ctx, {"-C", root, "log", "--format=%H", "--name-only", "--no-renames"});
  if (!log.ok()) return {};
  std::string_view text = log.stdoutText;
  if (log.stdoutTruncated) text = wholeCommits(text);
  PathSet only;
  for (const auto& f : files) only.insert(f.path);
  return parseCoChange(text, &only, maxCommitFiles);
}

}  // namespace runner::features
