#include "runner/internal/agenthub/agenthub.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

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
  if (::close(fd->release()) != 0) return base::fail(base::sysError("close " + path, errno));
  return {};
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
  m.id = fmt::format("m-{}-{}", secs, nanos % 100000);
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
  auto root = openRooms(hub, false);
  if (!root) {
    if (root.error().is(base::kNotExist)) return out;
    return base::fail(root.error());
  }
  auto fd = base::fs::openBeneath(root->get(), logRel(room), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) {
    if (fd.error().is(base::kNotExist)) return out;
    return base::fail(fd.error());
  }
  auto text = base::fs::readAll(fd->get());
  if (!text) return base::fail(text.error());
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (base::trimView(line).empty()) continue;
    Message m;
    if (!decodeMessage(line, m) || m.from.empty()) continue;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace runner::agenthub
