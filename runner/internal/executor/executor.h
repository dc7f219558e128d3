#pragma once

// Block executors: one block task carried out by one run of an agent command-line tool, its
// output shaped into a result map.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"

namespace runner::executor {

// The `payload` of an orchestrator task: string keys to any JSON values.
using Payload = base::json::Value;

// What a task run produced: `status`, `runner`, `logs`, `outputs` or `output`, `error`,
// `threadId`. The reductions give it with its keys in order at every level, and
// orch::Client::PostResult sends it so whatever was set since.
using ResultMap = base::json::Value;

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs the task once. A failure of the tool itself is reported inside the result; an error is
  // returned only when no result could be made at all.
  virtual base::Result<ResultMap> Execute(const base::Context& ctx, const Payload& payload) = 0;
  // The `runner` its results carry ("claude-code", "openai-codex"), so that a caller reporting
  // an execution error names the tool that actually ran.
  virtual std::string_view Runner() const = 0;
};

// The prompt of one block task.
std::string BuildPrompt(const Payload& payload);

// ---- shared pieces, visible for the package's tests ----

// True when `s` is empty or only Unicode white space.
inline bool isBlank(std::string_view s) { return base::trimUnicodeView(s).empty(); }
// The value as JSON indented by two spaces, object members in key order.
std::string jsonBlock(const Payload& v);
// Removes one code fence around the whole text (callers trim the result once more).
std::string stripFences(std::string_view text);
// The reply put into `result`: a JSON object (or the JSON null) as `outputs`, its keys sorted at
// every level, anything else as the text `output`.
void putReply(ResultMap& result, std::string_view reply);

}  // namespace runner::executor
