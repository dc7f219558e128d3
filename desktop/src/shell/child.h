#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace desktop::shell {

struct ChildSpec {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<std::string> args;
  // The child's whole environment as "NAME=value"; unset: this process's environment.
  std::optional<std::vector<std::string>> env;
  std::string cwd;         // empty: this process's working folder
  bool pipeStdin = false;  // otherwise the child reads /dev/null
};

struct ChildEvent {
  enum class Kind { Stdout, Stderr, Terminated };
  Kind kind = Kind::Stdout;
  std::string line;           // Stdout/Stderr: one line without its line break
  std::optional<int> code;    // Terminated: the exit code, when it exited
  std::optional<int> signal;  // Terminated: the signal, when one ended it
};

// A started child process, in a process group of its own (signals meant for this program's group,
// a terminal's interrupt, leave it alone). Its output arrives line by line, then one Terminated
// event, all on one thread that the handle owns. Dropping the handle waits for a handler call in
// progress, then lets the child go: no more events, this program's ends of its pipes closed, the
// child itself running on.
class Child {
 public:
  using Handler = std::function<void(const ChildEvent&)>;
  struct State;

  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const;
  // Sends a signal to the child's group; an error once it was reaped.
  base::Status kill(int sig) const;
  base::Status write(std::string_view data) const;
  void closeStdin() const;
  bool exited() const;
  // Waits at most `limit` for the child to have been reaped; true once it has.
  bool waitExited(std::chrono::milliseconds limit) const;

 private:
  friend base::Result<std::unique_ptr<Child>> spawnChild(const ChildSpec&, Handler);
  explicit Child(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

base::Result<std::unique_ptr<Child>> spawnChild(const ChildSpec& spec, Child::Handler onEvent);

}  // namespace desktop::shell
