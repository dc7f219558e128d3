#pragma once

// Harness documents: small YAML files in a project's ".vemora/harnesses" folder, one per
// assistant that has no built-in driver, telling how to put one question to it and how to read
// its answer:
//
//   argv: [my-assistant, --quiet, "--q={{prompt}}"]   program and arguments; "{{prompt}}" is
//                                                       replaced by the question
//   stdin: true                                         the question on standard input as well
//   read: jsonl                                         "text" (default) or "jsonl"
//   field: text                                         with jsonl: the key carrying the text
//   check: [my-assistant, --logged-in]                  must succeed before the assistant sits down
//   provider: acme                                      carried, unused
//   about: One sentence for people.
//
// Programs are started directly, never through a shell, with the runner's cleaned environment.
// "{{prompt}}" may stand only where it is plainly data: a whole argument or the value of a
// "--name=" option, never inside a larger argument nor after an option that takes code. And the
// question, by any road, goes only to an assistant program: never to a shell, an interpreter or
// another program that runs the code it is given, however many wrappers stand in front of it
// (seat_rule.h).

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace runner::harness {

// How long a readiness check may run.
inline constexpr auto kCheckLimit = std::chrono::seconds(10);

// Puts one prompt to an assistant and answers its text.
using Asker = std::function<base::Result<std::string>(const base::Context&, const std::string&)>;

struct Doc {
  std::string Name;  // the file name without ".yaml"; never read from the file
  std::vector<std::string> Argv;
  bool Stdin = false;
  std::string Read;
  std::string Field;
  std::vector<std::string> Check;
  std::string Provider;
  std::string About;

  // The first rule the document breaks.
  base::Status Validate() const;
  // The program is on this machine (a name holding a path is tested as a file). Runs nothing.
  base::Status Located() const;
  // Located, then the readiness check when there is one.
  base::Status Installed() const;
  // The command line for a question: "{{prompt}}" replaced in every element, each element one
  // argument whatever the question holds.
  std::vector<std::string> Argument(const std::string& question) const;
  // The answer text from the program's standard output.
  base::Result<std::string> Answer(const std::string& output) const;
  // The asker that starts the program once per prompt in `workdir`, bound to the caller's context.
  Asker Ask(std::string workdir) const;
};

// A document that failed to load.
struct Broken {
  std::string name;
  std::string reason;

  base::json::Value toJSON() const;
};

// The document and the first error found: a bad name, a read or YAML failure, or a broken rule.
// The document is filled as far as it was read, also when there is an error.
std::pair<Doc, base::Status> Load(const std::string& dir, const std::string& name);

struct Listing {
  std::vector<Doc> docs;       // by name
  std::vector<Broken> broken;  // by name
};

// Every "<name>.yaml" file of the folder; a missing folder lists nothing.
base::Result<Listing> List(const std::string& dir);

}  // namespace runner::harness
