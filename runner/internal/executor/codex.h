#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/executor/executor.h"
#include "runner/internal/executor/line_window.h"
#include "runner/internal/executor/tool_run.h"

namespace runner::executor {

// Drives the Codex tool's non-interactive command:
//   Bin exec --json --ephemeral --sandbox <mode> [Args...] -
// The trailing "-" makes the tool read the prompt from standard input.
class Codex final : public Executor {
 public:
  std::string Bin;
  std::string WorkDir;
  // The tool's sandbox mode; empty: "workspace-write".
  std::string Sandbox;
  // Extra arguments, placed between the sandbox mode and the prompt.
  std::vector<std::string> Args;
  // A run past it is ended and fails.
  base::Duration TimeLimit = kToolTimeLimit;

  using LineCallback = std::function<void(std::string_view)>;

  base::Result<ResultMap> Execute(const base::Context& ctx, const Payload& payload) override;
  std::string_view Runner() const override { return "openai-codex"; }

  // Runs the tool with `prompt`. `onLine` (optional) gets each output line in order as soon as it
  // is read, on the reader's thread; a slow callback holds the tool up. Errors: the tool could not
  // start, or its output could not be read (a line over 8 MiB ends the tool's process group).
  base::Result<ResultMap> ExecutePrompt(const base::Context& ctx, const std::string& prompt,
                                        const LineCallback& onLine = {}) const;
};

// An empty program means "codex"; the sandbox mode is "workspace-write".
Codex NewCodex(std::string bin, std::string workDir);

// The longest output line the reader takes.
inline constexpr size_t kMaxCodexLine = 8u << 20;

// The texts of the agent messages in the tool's output lines, each in the place where its item
// first appeared, with its latest text.
std::vector<std::string> CodexAgentMessages(const std::vector<std::string>& lines);

// CodexAgentMessages taken line by line as the tool writes them, so a long run holds only the
// messages.
class CodexMessages {
 public:
  void feed(std::string_view line);
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
  std::map<std::string, size_t, std::less<>> placeOf_;
};

// The Codex program to run: the configured one when it is not blank, else the newest of "codex"
// on the search path (`pathList`, the PATH the entry was given) and "codex" beside the runner's own
// program, else "codex".
std::string ResolveCodexBin(const std::string& configured, std::string_view pathList);

// ---- pieces, visible for the package's tests ----

struct SemVersion {
  long major = 0;
  long minor = 0;
  long patch = 0;
  // Strictly newer, by major, then minor, then patch.
  bool greater(const SemVersion& o) const;
};

// The most of a run's last output lines its `logs` keeps.
inline constexpr size_t kCodexLogTail = kLineWindowBytes;

// The result of a run, taken line by line as the tool writes them, so a long run holds only the
// tail of its output that `logs` keeps.
class CodexReduction {
 public:
  explicit CodexReduction(size_t tailBytes = kCodexLogTail) : tail_(tailBytes) {}
  void feed(std::string_view line);
  ResultMap result() const;

 private:
  LineWindow tail_;
  std::string threadId_;
  std::optional<std::string> failure_;
  std::string lastMessage_;
};

ResultMap parseCodexResult(const std::vector<std::string>& lines);
// `rawError` is the event's `error` member as JSON text; nullopt when absent or null.
std::string codexErrorMessage(std::string_view message, const std::optional<std::string>& rawError);
// The version `program --version` prints; 0.0.0 when it cannot be had within 5 s.
SemVersion codexVersion(const std::string& program);
// The version in a `--version` output; 0.0.0 when no word holds one.
SemVersion parseCodexVersion(std::string_view output);
// ResolveCodexBin with the search list and the runner's folder given.
std::string resolveCodexBinFrom(const std::string& configured, std::string_view pathList,
                                const std::string& selfDir);

}  // namespace runner::executor
