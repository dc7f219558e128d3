#pragma once

// Agent drivers: each runs one agent run with one agent command-line tool in the run's folder,
// hands every output line to a callback as it comes, and reduces the whole output to a result
// map. Every child gets the cleaned environment: a repository can prompt-inject an agent, which
// must not find the runner's own credentials.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/proc/process.h"
#include "runner/internal/executor/executor.h"
#include "runner/internal/fleet/runs.h"
#include "runner/internal/vemcode/vemcode.h"

namespace runner::fleet {

// `status`, `runner`, `logs`, `output` or `outputs`, `error`, `threadId`; the dispatcher adds
// `commit`, `branch` and `worktree`. Sorted, so it encodes with its keys in order.
using ResultMap = executor::ResultMap;

// Gets one output line; called from the run's task, in order.
using LineCallback = std::function<void(const std::string&)>;

// (context, folder, prompt, line callback or none, model or "") → result map. An error means the
// tool could not be run or read at all; a tool that ran and failed answers `status` "failed".
// Drivers that take no model ignore it.
using runDriver = std::function<base::Result<ResultMap>(
    const base::Context& ctx, const std::string& folder, const std::string& prompt,
    const LineCallback& onLine, const std::string& model)>;

using DriverTable = std::map<std::string, runDriver, std::less<>>;

// The programs the drivers start. Empty Claude and Codex paths stay empty except where a driver
// falls back to "claude" or "codex".
struct DriverPrograms {
  std::string claude;
  std::string codex;
  std::string antigravity = "agy";
  std::string gemini = "gemini";
  std::string grok = "grok";
  // The key rails' settings and home folder.
  vemcode::Access facade;
};

// The driver table: claude-cli, claude-cli-ro, claude-chat, claude-p, codex-cli, google-cli,
// codex-chat, google-chat, grok-cli, grok-chat, and the key rails api-byok and api-sdk.
DriverTable driverTable(const DriverPrograms& programs);

// The container variant of claude-cli (claude-cli-ro with readOnly): claude inside docker, in the
// image `image` (the BOX_IMAGE setting, else kDefaultBoxImage), with the run folder mounted at /w.
inline constexpr std::string_view kDefaultBoxImage = "ubuntu:24.04";
runDriver boxedClaudeDriver(bool readOnly, std::string image);

// The instruction unchanged for a "-chat" driver, else the block-task prompt around it.
std::string promptFor(std::string_view driver, const Scope& scope);

// 1 to 64 bytes of ASCII letters, digits and . _ : - /, not beginning with "-".
bool validModelID(std::string_view model);

// The whole output of a Claude stream-json run reduced to its result map.
ResultMap parseStreamResult(const std::vector<std::string>& lines);

// Starts `cmd` with standard output and error in one stream, passes each line on, waits, and
// reduces the lines as parseStreamResult does, with `logs` holding only the last MiB of them
// (after "[N earlier lines left out]" when more came). A line over 8 MiB kills the process group.
base::Result<ResultMap> streamAndReduce(const base::Context& ctx, base::proc::Command cmd,
                                        const LineCallback& onLine);

// streamAndReduce with the prompt on standard input; `runner` becomes "claude-code-chat".
base::Result<ResultMap> runChatOnce(const base::Context& ctx, const std::string& program,
                                    const std::string& folder, const std::string& prompt,
                                    const LineCallback& onLine,
                                    const std::vector<std::string>& args);

// A read-only chat with Claude, trying the next of three argument forms while the program
// refuses a flag of one. `model`, when given, follows the form's arguments.
base::Result<ResultMap> runClaudeChat(const base::Context& ctx, const std::string& program,
                                      const std::string& folder, const std::string& prompt,
                                      const LineCallback& onLine, const std::string& model = "");

// The Google and xAI tools: plain-text output, a JSON object (inside an optional json fence) as
// `outputs`, anything else as `output`; of a longer output only its last MiB of lines is kept.
base::Result<ResultMap> runGoogleCLI(const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::string& runner, const std::string& folder,
                                     const LineCallback& onLine);

// docker on the program search path.
base::Result<std::string> boxBin();
// BOX_IMAGE, or "ubuntu:24.04".
std::string boxImage();
// The seven arguments of claude-cli: plan mode when read-only, accept-edits otherwise.
std::vector<std::string> claudeStreamArgs(const std::string& prompt, bool readOnly);
// docker's arguments for a container run of claude in `folder`.
std::vector<std::string> boxRunArgv(const std::string& folder, const std::string& image,
                                    const std::string& prompt, bool readOnly);

// The longest output line a driver reads.
inline constexpr size_t kMaxDriverLine = 8u << 20;

}  // namespace runner::fleet
