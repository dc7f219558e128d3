#include "runner/internal/agenthub/agenthub.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/strings.h"

namespace runner::agenthub {
namespace {

// A message line: an object whose known members, where present, are strings.
bool decodeMessage(std::string_view line, Message& out) {
  auto v = base::json::parse(line);
  if (!v || !v->is_object()) return false;
  struct Field {
    const char* key;
    std::string* to;
  } fields[] = {{"id", &out.id},     {"at", &out.at},     {"room", &out.room},
                {"from", &out.from}, {"kind", &out.kind}, {"text", &out.text}};
  for (const auto& f : fields) {
    auto it = v->find(f.key);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *f.to = it->get<std::string>();
  }
  return true;
}

// The room's log inside the rooms folder.
std::string logRel(const std::string& room) { return room + "/messages.jsonl"; }

// The hub folder opened beneath its workspace, never through a link: a cloned project cannot
// point room logs at a folder elsewhere, and a folder swapped for a link after the check is
// refused by the open itself.
base::Result<base::fs::Fd> openHub(const std::string& hub) {
  auto ws = base::fs::openRoot(base::fs::dirName(hub));
  if (!ws) return base::fail(ws.error());
  std::string name = base::fs::baseName(hub);
  if (auto info = base::fs::lstatBeneath(ws->get(), name); info && info->isSymlink()) {
    return base::fail(
        base::Error::wrapping(name + " is a link, not a folder", base::Error(kNoHub)));
  }
  return base::fs::openBeneath(ws->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The hub's "rooms" folder, never through a link; made first when `make` is set.
base::Result<base::fs::Fd> openRooms(const std::string& hub, bool make) {
  auto root = openHub(hub);
  if (!root) return base::fail(root.error());
  auto info = base::fs::lstatBeneath(root->get(), "rooms");
  if (info && info->isSymlink()) {
    return base::fail(base::errorf("{}: rooms is a link, not a folder", hub));
  }
  if (!info && make) {
    if (auto ok = base::fs::makeDirsBeneath(root->get(), "rooms", 0755); !ok) {
      return base::fail(ok.error());
    }
  }
  return base::fs::openBeneath(root->get(), "rooms",
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

base::Status appendLine(const std::string& hub, const std::string& room, std::string_view line) {
  auto root = openRooms(hub, true);
  if (!root) return base::fail(root.error());
  if (auto ok = base::fs::makeDirsBeneath(root->get(), room, 0755); !ok) return ok;
  // O_NONBLOCK: a FIFO planted as the log must not hang the post.
  auto fd = base::fs::openBeneath(root->get(), logRel(room),
                                  O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  if (!fd) return base::fail(fd.error());
  std::string path = roomLog(hub, room);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::fail(base::sysError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::fail(base::errorf("write {}: not a regular file", path));
  // One write keeps the line whole beside other writers appending to the same log.
  ssize_t n;
  do {
    n = ::write(fd->get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    return base::fail(base::sysError("write " + path, n < 0 ? errno : EIO));
  }
  if (::fsync(fd->get()) != 0) return base::fail(base::sysError("sync " + path, errno));
  if (fd->close() != 0) return base::fail(base::sysError("close " + path, errno));
  return {};
}

// The reads of a log go through pread from `offset` up to `end`, so a log that grows meanwhile
// is read only as far as it was when the read began.
base::Result<std::string> readRange(int fd, uint64_t offset, uint64_t end,
                                    const std::string& path) {
  std::string out;
  out.resize(end > offset ? end - offset : 0);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError("read " + path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

struct OpenLog {
  base::fs::Fd fd;
  struct stat st {};
};

// The room's log open for reading and its state; nullopt when the room has no log.
base::Result<std::optional<OpenLog>> openLog(const std::string& hub, const std::string& room) {
  auto root = openRooms(hub, false);
  if (!root) {
    if (root.error().is(base::kNotExist)) return std::optional<OpenLog>();
    return base::fail(root.error());
  }
  auto fd = base::fs::openBeneath(root->get(), logRel(room), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) {
    if (fd.error().is(base::kNotExist)) return std::optional<OpenLog>();
    return base::fail(fd.error());
  }
  OpenLog log{std::move(*fd), {}};
  if (::fstat(log.fd.get(), &log.st) != 0) {
    return base::fail(base::sysError("stat " + roomLog(hub, room), errno));
  }
  if (!S_ISREG(log.st.st_mode)) {
    return base::fail(base::errorf("read {}: not a regular file", roomLog(hub, room)));
  }
  return std::optional<OpenLog>(std::move(log));
}

// Hands every message line of `text` to `take`; the last line needs no line feed.
template <typename Take>
void eachMessage(std::string_view text, Take&& take) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (base::trimView(line).empty()) continue;
    Message m;
    if (!decodeMessage(line, m) || m.from.empty()) continue;
    take(std::move(m));
  }
}

// The numbers this runner gave out lately, per hub and second: two posts in one second never
// share an id, however coarse the clock.
class IdBook {
 public:
  int64_t take(const std::string& hub, int64_t secs, int64_t number) {
    std::lock_guard lock(mu_);
    if (hubs_.size() > kHubs && !hubs_.contains(hub)) hubs_.clear();
    auto& seconds = hubs_[hub];
    auto& used = seconds[secs];
    while (used.size() < kNumbers && !used.insert(number).second) number = (number + 1) % kNumbers;
    while (seconds.size() > kSeconds) seconds.erase(seconds.begin());
    return number;
  }

 private:
  static constexpr size_t kHubs = 64, kSeconds = 8, kNumbers = 100000;
  std::mutex mu_;
  std::map<std::string, std::map<int64_t, std::set<int64_t>>> hubs_;
};

IdBook& idBook() {
  static IdBook book;
  return book;
}

}  // namespace

base::json::Value Message::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["id"] = id;
  v["at"] = at;
  v["room"] = room;
  v["from"] = from;
  v["kind"] = kind;
  v["text"] = text;
  return v;
}

base::Status safeName(std::string_view name) {
  if (name.empty()) return base::fail(base::Error("empty name"));
  if (!base::isPlainName(name)) {
    return base::fail(
        base::errorf("bad name {} — only letters, digits, '-' and '_' allowed", base::quote(name)));
  }
  return {};
}

std::string roomDir(const std::string& hub, const std::string& room) {
  return base::fs::join(hub, "rooms", room);
}

std::string roomLog(const std::string& hub, const std::string& room) {
  return base::fs::join(roomDir(hub, room), "messages.jsonl");
}

base::Result<std::string> hubDirOf(const std::string& workspace) {
  std::string dir = base::fs::join(workspace, ".agent-hub");
  auto info = base::fs::lstat(dir);
  if (!info || !info->isDir()) return base::fail(base::Error(kNoHub));
  return dir;
}

base::Result<std::vector<std::string>> Rooms(const std::string& hub) {
  std::vector<std::string> out;
  auto root = openRooms(hub, false);
  if (!root) {
    if (root.error().is(base::kNotExist)) return out;
    return base::fail(root.error());
  }
  auto entries = base::fs::readDir(root->procPath());
  if (!entries) return base::fail(entries.error());
  for (const auto& e : *entries) {
    if (e.type == base::fs::Type::kDir) out.push_back(e.name);
  }
  return out;
}

base::Result<Message> Post(const std::string& hub, const std::string& room, const std::string& from,
                           const std::string& kind, const std::string& text, base::SysTime at) {
  if (auto ok = safeName(room); !ok) return base::fail(ok.error());
  if (base::trimView(text).empty()) return base::fail(base::Error("nothing to say"));
  if (kind != "ask" && kind != "say" && kind != "answer") {
    return base::fail(base::errorf("unknown kind {}", base::quote(kind)));
  }

  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  auto secs = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  Message m;
  m.id = fmt::format("m-{}-{}", secs, idBook().take(hub, secs, nanos % 100000));
  m.at = base::formatRFC3339(at, base::Zone::kUTC);
  m.room = room;
  m.from = from;
  m.kind = kind;
  m.text = text;
  if (auto ok = appendLine(hub, room, base::json::encodeLineLiteral(m.toJSON())); !ok) {
    return base::fail(ok.error());
  }
  return m;
}

base::Result<std::vector<Message>> Thread(const std::string& hub, const std::string& room) {
  std::vector<Message> out;
  auto log = openLog(hub, room);
  if (!log) return base::fail(log.error());
  if (!*log) return out;
  auto size = static_cast<uint64_t>((*log)->st.st_size);
  // From one byte early, so the cut can tell whether the first line it has is whole.
  uint64_t from = size > kThreadReadCap ? size - kThreadReadCap - 1 : 0;
  auto text = readRange((*log)->fd.get(), from, size, roomLog(hub, room));
  if (!text) return base::fail(text.error());
  std::string_view rest = *text;
  if (from > 0) {
    size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  eachMessage(rest, [&](Message m) { out.push_back(std::move(m)); });
  return out;
}

base::Result<RoomSummary> RoomCounter::Summary(const std::string& hub, const std::string& room) {
  auto log = openLog(hub, room);
  if (!log) return base::fail(log.error());
  std::string path = roomLog(hub, room);
  std::lock_guard lock(mu_);
  if (!*log) {
    seen_.erase(path);
    return RoomSummary{};
  }
  const struct stat& st = (*log)->st;
  auto size = static_cast<uint64_t>(st.st_size);
  if (seen_.size() >= kRoomsKept && !seen_.contains(path)) seen_.clear();
  Seen& seen = seen_[path];
  if (seen.dev != st.st_dev || seen.ino != st.st_ino || size < seen.offset) {
    seen = Seen{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 0, {}};
  }
  // In pieces, so a long log is counted in bounded memory.
  constexpr uint64_t kPiece = 1 << 20;
  std::string carry;
  while (seen.offset + carry.size() < size) {
    uint64_t at = seen.offset + carry.size();
    auto piece = readRange((*log)->fd.get(), at, std::min(size, at + kPiece), path);
    if (!piece) return base::fail(piece.error());
    if (piece->empty()) break;
    carry += *piece;
    size_t lastNl = carry.rfind('\n');
    if (lastNl == std::string::npos) continue;
    eachMessage(std::string_view(carry).substr(0, lastNl + 1), [&](Message m) {
      ++seen.summary.messages;
      seen.summary.last = std::move(m);
    });
    seen.offset += lastNl + 1;
    carry.erase(0, lastNl + 1);
  }
  RoomSummary out = seen.summary;
  // A last line without a line feed counts now and is read again once it is finished.
  eachMessage(carry, [&](Message m) {
    ++out.messages;
    out.last = std::move(m);
  });
  return out;
}

}  // namespace runner::agenthub
