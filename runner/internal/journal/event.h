#pragma once

// One line of the work journal: the event record, its laws and its line form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace runner::journal {

// Every refusal of Validate wraps it, so a refused event is told apart from a failed file.
inline const base::ErrorKind ErrInvalidEvent{"invalid journal event"};

// What an event points at; only the kind "file" means something to the runner.
struct Anchor {
  std::string kind;
  std::string path;
  int64_t line = 0;
  std::string selector;
  std::string url;
  std::string text;
  std::string nodeId;
  std::string ref;
};

// A pointer from an event to a fuller record, such as a session transcript.
struct Ref {
  std::string path;
  int64_t offset = 0;
  std::string runId;
};

struct DecisionBody {
  std::string why;
  std::string alternatives;
  std::string risks;
  std::string role;
  std::string task;
  std::string commit;
};

struct ParkShell {
  std::string cmd;
  std::string label;
  std::string resume;
};

// Work put aside with what is needed to come back to it.
struct ParkBody {
  std::string head;
  std::vector<std::string> commits;
  std::vector<std::string> dirty;
  std::vector<std::string> open;
  std::vector<ParkShell> shells;
  std::string next;
  std::string resumedAt;  // RFC 3339

  // Nothing to come back to: no note, commit, changed file, open file or shell.
  bool empty() const;
};

// Members not set are empty. A later line with the same id is a newer version.
struct Event {
  std::string id;
  std::string at;  // RFC 3339
  std::string source;
  std::string kind;
  std::string project;
  std::string projectPath;
  std::string branch;
  std::vector<Anchor> anchors;
  std::string title;
  std::string body;
  std::optional<Ref> ref;
  std::string status;  // notes only
  std::optional<DecisionBody> decision;
  std::optional<ParkBody> park;

  // The first law the event breaks, wrapping ErrInvalidEvent.
  base::Status Validate() const;
};

// The readers' filter; an empty member does not filter, a Limit of 0 or less means 500.
struct Query {
  std::string Project;  // the event's project or projectPath
  std::string Source;
  std::string Kind;
  std::string Status;
  int64_t Limit = 0;
};

// The paths of the anchors of kind "file" whose path is not blank, in order, duplicates kept.
std::vector<std::string> FilePaths(const std::vector<Anchor>& anchors);

// The event as a record with its members in line order.
base::json::Value toJSON(const Event& e);
// The line of journal.jsonl, without its line feed.
std::string encodeLine(const Event& e);

// An event from a decoded JSON value. Member names match without regard to case; `strict`
// refuses members the record does not have, at any depth.
base::Result<Event> decodeEvent(const base::json::Value& v, bool strict);
// One line of the file; an error for a line that is not an event.
base::Result<Event> parseLine(std::string_view line);

// The members of a line that the fold and its filter look at, as views into the line.
struct Skimmed {
  std::string_view id;
  std::string_view project;
  std::string_view projectPath;
  std::string_view source;
  std::string_view kind;
  std::string_view status;
};
// Reads a line as parseLine would without building its tree, for lines in the form the journal
// writes: true when the line is an event with these members. False when it cannot tell so cheaply
// (a key of another spelling or given twice, a null, an escaped or invalid member it would hand
// out, a fraction, a malformed line): then only parseLine can say.
bool skimLine(std::string_view line, Skimmed& out);

}  // namespace runner::journal
