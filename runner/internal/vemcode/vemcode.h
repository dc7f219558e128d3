#pragma once

// `vem code`: an in-process coding agent. A Session holds a conversation with a hosted model
// that may list, read, search and edit files inside one repository folder and run commands
// there; every change goes through a confirmation gate first.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "runner/internal/journal/event.h"

namespace runner::vemcode {

// ---- conversation records ----

// One piece of a message. `args` is raw JSON, carried verbatim.
struct Part {
  std::string type;  // "text", "tool_call" or "tool_result"
  std::string text;
  std::string id;
  std::string name;
  std::string args;
  std::string content;
  bool isError = false;
};

struct Message {
  std::string role;  // "system", "user" or "assistant"
  std::vector<Part> content;
};

struct ToolDef {
  std::string name;
  std::string description;
  base::json::Value parameters;  // a JSON Schema object
};

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Args;  // raw JSON
};

// Handed to the session while a reply streams in: a text fragment, or a whole tool call.
struct Delta {
  std::string Text;
  std::string ToolName;
  std::string ToolArgs;
};

struct Reply {
  std::string Text;
  std::vector<ToolCall> Calls;
  std::string Stop;
  std::string Model;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};

// What a changing tool would do, shown to the gate.
struct Action {
  std::string Kind;  // "write" or "run"
  std::string Path;
  std::string Command;
  std::string Preview;
};

// Terminal colour sequences printed around output; all empty gives plain text.
struct Palette {
  std::string Prompt;
  std::string Tool;
  std::string Add;
  std::string Del;
  std::string Err;
  std::string Dim;
  std::string Reset;
};

// ---- pluggable parts ----

class Tool {
 public:
  virtual ~Tool() = default;
  virtual base::Result<std::string> Call(const base::Context& ctx, const std::string& root,
                                         std::string_view args) = 0;
  // True for a tool that changes files or runs commands.
  virtual bool Effect() const = 0;
  virtual std::string Name() const = 0;
  virtual ToolDef Schema() const = 0;
};

// Implemented by the changing tools besides Tool: describes the change without making it.
class Planner {
 public:
  virtual ~Planner() = default;
  virtual base::Result<Action> Plan(const std::string& root, std::string_view args,
                                    const Palette& pal) = 0;
};

class Gate {
 public:
  virtual ~Gate() = default;
  virtual base::Result<bool> Confirm(const Action& action) = 0;
};

using DeltaFn = std::function<base::Status(const Delta&)>;

class Model {
 public:
  virtual ~Model() = default;
  // One model call. `reply` holds what was gathered, also when an error ends the call.
  virtual base::Status Stream(const base::Context& ctx, const std::vector<Message>& messages,
                              const std::vector<ToolDef>& tools, const DeltaFn& onDelta,
                              Reply& reply) = 0;
};

class Appender {
 public:
  virtual ~Appender() = default;
  virtual base::Status Append(const journal::Event& event) = 0;
};

// Where a session prints; an error ends the model call that printed.
using Writer = std::function<base::Status(std::string_view)>;

// ---- transcript ----

// A JSON-lines record of one session.
class Transcript {
 public:
  Transcript(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  // Appends one record; `args` is raw JSON (a record whose args are not JSON is dropped).
  void Write(std::string_view kind, std::string_view name, std::string_view text,
             std::string_view args = {});
  const std::string& Path() const { return path_; }
  void Close();

 private:
  std::mutex mu_;
  std::string path_;
  base::UniqueFd fd_;
};

// A new transcript file in `folder` (made 0700), named after the time and the first text.
base::Result<std::shared_ptr<Transcript>> OpenTranscript(const std::string& folder,
                                                         base::SysTime time,
                                                         std::string_view firstText);
// The journal's announcement of a session; `transcriptPath` empty for none.
journal::Event HeaderEvent(base::SysTime time, std::string_view firstText, const std::string& root,
                           const std::string& transcriptPath);
// The branch checked out in `folder`, a short commit id for a detached head, or "".
std::string BranchOf(const std::string& folder);
// A file-name fragment of the text; "turn" when nothing is left.
std::string Slug(std::string_view text);
// The first line of the text on one line, at most n characters.
std::string Squeeze(std::string_view text, size_t n);

// ---- session ----

class Session {
 public:
  std::string Root;
  std::shared_ptr<vemcode::Model> Model;
  std::shared_ptr<vemcode::Gate> Gate;
  std::vector<std::shared_ptr<Tool>> Tools;
  std::shared_ptr<Appender> Journal;  // optional
  std::string LogDir;                 // optional
  std::shared_ptr<Transcript> Log;    // opened from LogDir on the first turn when absent
  Writer Out;                         // optional
  Palette Pal;
  std::function<base::SysTime()> Now;  // optional; the system clock when absent

  // One instruction of the person: model rounds and tool calls until the model answers without
  // a call, the round ceiling is reached, or an error or cancellation ends the turn.
  base::Status Turn(const base::Context& ctx, std::string_view text);
  void Close();

 private:
  void remember(const std::string& text);
  Part runCall(const base::Context& ctx, const ToolCall& call);
  base::Status onDelta(const Delta& d);
  void endParagraph(std::string_view text);
  void announce(std::string_view name, std::string_view args);
  void frame(std::string_view colour, std::string_view text);
  void print(std::string_view text);
  std::string toolNames() const;
  void record(std::string_view kind, std::string_view name, std::string_view text,
              std::string_view args = {});

  std::vector<Message> convo_;
  bool header_ = false;
};

std::string SystemPrompt(const std::string& root);
Message TextMessage(std::string role, std::string text);
std::vector<ToolDef> Schemas(const std::vector<std::shared_ptr<Tool>>& tools);

// ---- model facade client ----

// The no-credentials error; matched by identity.
inline const base::ErrorKind ErrNoCredentials{
    "vem code has no credentials: put your Anthropic key in VEMORA_LLM_KEY or "
    "ANTHROPIC_API_KEY, or a service token in VEMORA_M2M_TOKEN or ~/.vemora/m2m.token"};

struct Credential {
  std::string Key;     // the user's own Anthropic key
  std::string Bearer;  // the service token
  std::string KeySource;
  std::string BearerSource;

  // Sets the credential's headers on an outgoing request.
  void Apply(base::http::Headers& headers) const;
  // A one-line note on which credentials are in use, for an owner's banner.
  std::string Warn() const;
};

// What the facade is reached with: the runner's settings and its home folder (empty: none), as
// the entry read them.
struct Access {
  base::Environment settings;
  std::string home;
};

// The credentials from the settings and the token file in the home folder; the file is read
// afresh.
base::Result<Credential> Resolve(const Access& access);
// The control service's base address (VEMORA_CONTROL_URL, else the built-in one), without
// trailing "/".
std::string ControlURL(const base::Environment& settings);
// The model to ask for: VEMORA_LLM_MODEL, else the default model.
std::string ModelName(const base::Environment& settings);
// The facade model at `controlURL` (ControlURL) for these credentials; a blank model name takes
// the default model.
base::Result<std::shared_ptr<vemcode::Model>> ModelWith(std::string key, std::string bearer,
                                                        std::string keySource,
                                                        std::string bearerSource,
                                                        std::string modelName,
                                                        std::string controlURL);

// One event of a model answer stream; each fills the members it concerns.
struct StreamEvent {
  std::string Type;
  int64_t Index = 0;
  std::string Text;
  std::string ToolID;
  std::string ToolName;
  std::string ToolArgs;  // a finished call's arguments
  std::string ArgsFragment;
  std::string StopReason;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  std::string Model;
  std::string ErrorMessage;
};

using EventFn = std::function<base::Status(const StreamEvent&)>;
using ChunkFn = std::function<base::Status(std::string_view)>;
// Pushes a body into the sink piece by piece; answers the sink's error or a read failure.
using ChunkSource = std::function<base::Status(const ChunkFn& sink)>;

// Reads Server-Sent Events and hands each recognised event to `fn`.
base::Status DecodeSSE(const ChunkSource& source, const EventFn& fn);
// A source of one text, for callers that hold the whole stream.
ChunkSource TextSource(std::string text);

// ---- tools ----

// list_dir, read_file, search, edit_file, run_command.
std::vector<std::shared_ptr<Tool>> DefaultTools();
// The absolute path of `rel` inside the repository, links resolved; refused when it leaves.
base::Result<std::string> Inside(const std::string& root, std::string_view rel);

// ---- edit blocks and diffs ----

struct EditBlock {
  std::string Path;
  std::string Search;  // empty: create the file
  std::string Replace;
};

struct Outcome {
  std::string Status;  // "applied", "exists", "ambiguous" or "not_found"
  int Count = 0;
  std::string Message;
  bool OK() const { return Status == "applied"; }
};

struct DiffRow {
  std::string Kind;  // "ctx", "del" or "add"
  std::string Text;
  bool operator==(const DiffRow&) const = default;
};

std::vector<EditBlock> ParseBlocks(std::string_view path, std::string_view text);
// `current` absent for a missing file; the new content comes only with "applied".
std::pair<std::optional<std::string>, Outcome> ApplyFileEdit(
    const std::optional<std::string>& current, std::string_view path,
    const std::vector<EditBlock>& blocks);
std::vector<DiffRow> DiffRows(std::string_view oldText, std::string_view newText, size_t context);
// (added lines, removed lines).
std::pair<int, int> CountChanges(std::string_view oldText, std::string_view newText);
std::string RenderDiff(const std::vector<DiffRow>& rows, const Palette& pal);

}  // namespace runner::vemcode
