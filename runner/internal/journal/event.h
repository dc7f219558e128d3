#pragma once

// One line of the work journal.

#include <optional>
#include <string>

namespace runner::journal {

// A pointer from an event to a fuller record, such as a session transcript.
struct Ref {
  std::string path;
};

// Members not set are empty.
struct Event {
  std::string id;
  std::string at;  // RFC 3339
  std::string source;
  std::string kind;
  std::string projectPath;
  std::string branch;
  std::string title;
  std::optional<Ref> ref;
};

}  // namespace runner::journal
