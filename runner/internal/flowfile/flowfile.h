#pragma once

// A flow on disk: a pair of files in one folder. The contract (<name>.flow.yaml) says what the
// blocks are; the run file (<name>.run.yaml) says how this runner executes them: the lane table,
// a body per step and where each step sits on the board. Reading takes YAML or JSON and refuses
// keys it does not know; writing always gives YAML with every mapping's keys in one fixed order,
// so a saved file reads the same every time and a diff shows only what changed.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/lane/contract.h"
#include "core/schema/schema.h"

namespace runner::flowfile {

// Run this step only after another step ended a certain way.
struct When {
  std::string Step;
  std::string Is;  // "ok" or "failed"
};

// How one step runs. Only the lane is always written.
struct Body {
  std::string Lane;  // an offer id of the lane table
  std::string Run;   // a shell step's command
  std::string Cwd;
  std::string Agent;  // the agent definition of an agent step
  std::string Ask;    // what the step asks a person
  std::string Go;     // kept for the pages' guide steps, only stored here
  std::string At;     // what a guide step points at
  std::string Say;
  std::string Until;  // "ack" or "click"
  std::optional<flowfile::When> When;
};

// Where a step sits on the board.
struct Spot {
  double X = 0;
  double Y = 0;
};

struct RunFile {
  core::lane::Registry Lanes;
  // Step name to body; written null when never set (a pair sent without bodies).
  std::optional<std::map<std::string, Body>> Bodies = std::map<std::string, Body>{};
  std::map<std::string, Spot> Board;  // left out when empty
};

struct Pair {
  std::string Name;
  core::schema::Flow Flow;
  RunFile Run;
};

base::json::Value toJSON(const When& w);
base::json::Value toJSON(const Body& b);
base::json::Value toJSON(const Spot& s);
base::json::Value toJSON(const RunFile& r);
base::json::Value toJSON(const Pair& p);

// A pair as the flow endpoints receive it, read strictly: a member that matches no field is
// refused at any depth but inside free values (a builtin body's args, a test's in and expect).
base::Result<Pair> pairFromJSON(const base::json::Value& v);

// The name rule: a lower-case letter or digit, then lower-case letters, digits and hyphens.
bool ValidName(std::string_view name);
std::string ContractPath(std::string_view folder, std::string_view name);
std::string RunPath(std::string_view folder, std::string_view name);

// The flow names of a folder in byte order of their file names; run files, folders and names
// outside the rule are passed over. A missing folder has none.
base::Result<std::vector<std::string>> List(const std::string& folder);

// The pair of that name; a missing run file is an empty one. The name rule is the caller's. A
// missing contract keeps base::kNotExist recognisable through the error's wrapping.
base::Result<Pair> Load(const std::string& folder, const std::string& name);

// A run file in YAML or JSON; an empty document is an empty run file.
base::Result<RunFile> ParseRun(std::string_view data);

// Writes the pair into the folder, which must exist, once its laws hold. Each file goes through
// a temporary file and a rename; when the run file cannot be written the contract that was there
// before is put back (or the new one removed when there was none).
base::Status Save(const std::string& folder, const Pair& pair);
// Save into the folder open at `folderFd`: every file is made, renamed and put back beneath it, so
// a link swapped in for the folder's path meanwhile leads nowhere.
base::Status SaveIn(int folderFd, const Pair& pair);

// ---- inside the package ----

// The value in the written layout: two-space YAML, keys reordered, integral numbers as integers.
base::Result<std::string> toYAML(const base::json::Value& v);
// Sorts the members of every object, at every depth, by the written key order; keys outside it
// follow in byte order.
void reorder(base::json::Value& v);
// Puts a file back as it was before a write: its old content, or no file when there was none.
void restore(const std::string& path, std::string_view old, bool existed);

}  // namespace runner::flowfile
