#pragma once

// The local agent hub: a folder ".agent-hub" at the top of a workspace in which agents and people
// leave messages for each other in named rooms. Each room is an append-only log of JSON lines,
// "rooms/<room>/messages.jsonl", so any tool that can append a line can take part. The hub folder
// is made outside the runner; a workspace has a hub exactly when that folder exists.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace runner::agenthub {

// The workspace has no ".agent-hub" folder.
inline const base::ErrorKind kNoHub{"no agent-hub in this project"};

struct Message {
  // "m-<unix seconds>-<unix nanoseconds mod 100000>"; a post of this runner whose id another post
  // into the same hub already had in that second takes the next free number instead.
  std::string id;
  std::string at;    // UTC, RFC 3339 to the second
  std::string room;  // the room name
  std::string from;  // who posted (free text)
  std::string kind;  // "ask", "say" or "answer"
  std::string text;  // as posted

  base::json::Value toJSON() const;
};

// Empty, or a character other than an ASCII letter, a digit, "-" or "_": the error saying so.
base::Status safeName(std::string_view name);

std::string roomDir(const std::string& hub, const std::string& room);
std::string roomLog(const std::string& hub, const std::string& room);

// The workspace's ".agent-hub" folder when it exists and is a folder, not a link; kNoHub
// otherwise. Every use opens the hub beneath the workspace again and its logs beneath the hub, and
// refuses a hub or "rooms" folder that became a link.
base::Result<std::string> hubDirOf(const std::string& workspace);

// The names of the room folders in the hub, in byte order; none when "rooms" does not exist.
base::Result<std::vector<std::string>> Rooms(const std::string& hub);

// Appends one message to the room's log with a single write, then flushes it to stable storage.
// A post that fails its checks leaves the disk untouched.
base::Result<Message> Post(const std::string& hub, const std::string& room, const std::string& from,
                           const std::string& kind, const std::string& text, base::SysTime at);

// The most of a room's log that a read of the room takes: its newest messages, so a log grown for
// months neither fills the runner's memory nor slows every read.
inline constexpr size_t kThreadReadCap = size_t{8} << 20;

// The room's messages in file order; a room without a log has none. Of a log longer than
// kThreadReadCap only the whole lines of its last kThreadReadCap bytes are read. Blank lines,
// lines that are not a message and messages without an author are skipped, so a half-written
// last line or a line of another tool never breaks the room.
base::Result<std::vector<Message>> Thread(const std::string& hub, const std::string& room);

// A room's number of messages and its last one, as the rooms listing shows them.
struct RoomSummary {
  size_t messages = 0;
  Message last;
};

// Counts rooms' messages by reading only what was appended to each log since its last count:
// logs are append-only, so a listing does not read every message again. A log that shrank or was
// replaced is counted anew. Safe to share between threads.
class RoomCounter {
 public:
  // The same messages Thread keeps, counted over the whole log.
  base::Result<RoomSummary> Summary(const std::string& hub, const std::string& room);

 private:
  static constexpr size_t kRoomsKept = 4096;
  struct Seen {
    uint64_t dev = 0, ino = 0;
    uint64_t offset = 0;  // just past the last line feed counted
    RoomSummary summary;
  };
  std::mutex mu_;
  std::map<std::string, Seen> seen_;
};

}  // namespace runner::agenthub
