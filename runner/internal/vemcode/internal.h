#pragma once

// The package's inner steps, shared between its files and its tests.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/internal/vemcode/vemcode.h"

namespace runner::vemcode {

// ---- text ----

bool unprintable(char32_t c);
// Control characters made visible: ESC as \e, CR as \r, others as \xNN.
std::string visible(std::string_view text);
// At most n code points, "…" after a cut; trailing CR and LF dropped first.
std::string clip(std::string_view text, size_t n);
// The arguments compacted and clipped to 110 characters; "" when they are not JSON.
std::string brief(std::string_view args);
std::string summarise(std::string_view result);
std::string clipFrame(std::string_view text, size_t n);
// The JSON text without insignificant white space; nullopt when it is not one JSON value.
std::optional<std::string> compactJSON(std::string_view raw);

// ---- conversation ----

Message assistantMessage(const std::string& text, const std::vector<ToolCall>& calls);
Part errorResult(const std::string& id, const std::string& name, const std::string& text);
std::vector<Part> refuseAll(const std::vector<ToolCall>& calls, const std::string& reason);
Message resultsMessage(std::vector<Part> parts);
// The facade's request body: {model, messages, tools (when any), maxTokens (when not zero)}.
base::Result<std::string> encodeStreamRequest(const std::string& model,
                                              const std::vector<Message>& messages,
                                              const std::vector<ToolDef>& tools, int64_t maxTokens);

// ---- facade ----

struct ToolSlot {
  std::string id;
  std::string name;
  std::string json;
};

std::pair<std::string, std::string> tokenFromFile();
base::Status dispatch(std::string_view data, std::map<int64_t, ToolSlot>& slots, const EventFn& fn);
// Decodes one answer stream into `reply`.
base::Status collect(const ChunkSource& source, const DeltaFn& onDelta, Reply& reply);
// The error for an answer whose status is not 200.
base::Error doorError(int status, std::string_view body);
// Refuses a base address that would carry credentials in plain text off this machine.
base::Status checkControlURL(std::string_view base);

// The facade model on a given base address, for tests that point it at a stand-in.
std::shared_ptr<vemcode::Model> facadeModelAt(std::string base, Credential cred, std::string model,
                                              base::Duration timeout);

// ---- tools ----

base::Status unmarshalArgs(std::string_view raw, base::json::Value& out);
std::string showPath(std::string_view path);
std::string clipBytes(std::string_view text, size_t limit);
bool globMatches(std::string_view pattern, std::string_view rel);
// Adds the lines of one file's `text` that hold `query` to the search tool's `out` as
// "rel:line: text" until `matches` reaches the tool's cap. Looks at the context every few
// thousand lines, so a cancel is seen inside a long file.
enum class SearchStop { kEnd, kFull, kCancelled };
SearchStop searchLines(const base::Context& ctx, std::string_view rel, std::string_view text,
                       std::string_view query, std::string& out, int& matches);
std::vector<std::string> withoutCredentials(const std::vector<std::string>& env);
// run_command with its own time limit (120 s in DefaultTools).
std::shared_ptr<Tool> runCommandWithLimit(base::Duration limit);

// ---- edit blocks ----

struct ReadBlock {
  bool ok = false;
  EditBlock block;
  size_t next = 0;
};
ReadBlock readBlock(const std::vector<std::string>& lines, size_t index, std::string_view path);
std::pair<std::optional<std::string>, Outcome> applyEditBlock(
    const std::optional<std::string>& current, const EditBlock& block);
std::string looseTrail(std::string_view text);
int countOf(std::string_view text, std::string_view part);
std::string editMessage(std::string_view status, int count, size_t index, size_t total);

}  // namespace runner::vemcode
