#pragma once

// The conversations that the agent tools (Claude Code, Codex) log under the home folder, read
// only: a list of past sessions and the human turns of one of them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace runner::journal {

struct SessionInfo {
  std::string agent;  // "claude" or "codex"
  std::string id;
  std::string title;
  std::string project;
  std::string branch;
  base::SysTime lastActivity;
  std::string path;
  int64_t context = 0;
  int64_t window = 0;
  std::string model;

  base::json::Value toJSON() const;
};

// One human turn.
struct Said {
  std::string at;  // RFC 3339 in the offset of the log line
  std::string text;

  base::json::Value toJSON() const;
};

struct SessionRoots {
  std::string claude;  // ~/.claude/projects
  std::string codex;   // ~/.codex/sessions
};

// The roots under `home`, given by the caller; empty means there is none.
base::Result<SessionRoots> DefaultSessionRoots(std::string_view home);

// Newest first (equal times by path), only those of `project` when it is not empty, at most
// `limit` (50 when limit <= 0). Unreadable folders, files and lines are passed over.
std::vector<SessionInfo> ListSessions(const std::string& claudeRoot, const std::string& codexRoot,
                                      const std::string& project, int64_t limit);

// The last n human turns of one log, in file order (500 when n is not 1..500).
base::Result<std::vector<Said>> SessionSaid(const std::string& path, int64_t n);

// Receives one line, with its line feed when it had one; false stops the reading.
using LineVisitor = std::function<bool(std::string_view line)>;
// The non-empty lines of the first 512 KiB of the file, at most 2000.
void scanLines(const std::string& path, const LineVisitor& visit);
// The lines of the last 512 KiB of the file, last first, blank ones passed over.
void scanTail(const std::string& path, const LineVisitor& visit);

// Text helpers of the readers.
std::string squeezeTitle(std::string_view text);
std::string textUnlessWrapped(std::string_view text);
std::string humanSaid(std::string_view text);

}  // namespace runner::journal
