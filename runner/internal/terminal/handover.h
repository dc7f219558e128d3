#pragma once

// The successor's side of a shell hand-over: the state file that an outgoing runner names in
// VEM_HANDOVER_STATE is read, checked and consumed here. The start-up only learns what it lists.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runner/internal/terminal/transcript.h"

namespace runner::terminal {

// There is no state to take: the variable is empty or names no file.
inline const base::ErrorKind kNoHandover{"no handover state"};

inline constexpr int64_t kHandoverVersion = 1;

struct SessionState {
  std::string sid;
  std::string scope;
  std::string cmd;
  std::string cwd;
  std::string desk;
  SysTime started;
  SysTime lastOutput;
  int64_t outBytes = 0;
  int64_t pid = 0;
  int64_t fd = 0;
  std::string tail;  // raw bytes
};

struct Handoff {
  int64_t version = 0;
  std::string addr;
  int64_t listenFd = 0;
  std::vector<SessionState> sessions;
};

using EnvLookup = std::function<std::string(std::string_view name)>;

// The state named by VEM_HANDOVER_STATE, consumed; kNoHandover when there is none.
base::Result<Handoff> TakeHandoff(const EnvLookup& lookup);
// Reads the file: version 1 is removed and returned; a file that does not decode or speaks
// another version is moved to path + ".bad" (removed when the move fails). A read error leaves
// the file alone.
base::Result<Handoff> LoadHandoff(const std::string& path);

}  // namespace runner::terminal
