#include "runner/internal/journal/sessions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "base/fd.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace runner::journal {
namespace json = base::json;

namespace {

constexpr size_t kHeadWindow = 512u << 10;
constexpr size_t kTailWindow = 512u << 10;
constexpr int kHeadLines = 2000;
constexpr size_t kSaidLine = 4u << 20;
constexpr size_t kCacheEntries = 5000;

std::string_view trimmed(std::string_view s) { return base::trimUnicodeView(s); }

size_t codePoints(std::string_view s, size_t stopAt, size_t* cut) {
  size_t points = 0;
  for (size_t i = 0; i < s.size();) {
    if (points == stopAt && cut) *cut = i;
    char32_t cp;
    size_t n = base::decodeUtf8(s, i, cp);
    i += n == 0 ? 1 : n;
    ++points;
  }
  return points;
}

// The object of a line, or null when the line is no object.
json::Value object(std::string_view line) {
  auto v = json::parse(line);
  if (!v || !v->is_object()) return json::Value();
  return std::move(*v);
}

// Members of the wrong type make the whole line undecodable, as they do for a typed record.
struct LineFields {
  const json::Value& v;
  bool ok = true;
  std::string str(std::string_view key) {
    const json::Value* m = json::member(v, key);
    if (!m) return "";
    if (!m->is_string()) {
      ok = false;
      return "";
    }
    return m->get<std::string>();
  }
  bool flag(std::string_view key) {
    const json::Value* m = json::member(v, key);
    if (!m) return false;
    if (!m->is_boolean()) {
      ok = false;
      return false;
    }
    return m->get<bool>();
  }
  int64_t num(std::string_view key) {
    const json::Value* m = json::member(v, key);
    if (!m) return 0;
    if (!m->is_number_integer()) {
      ok = false;
      return 0;
    }
    return m->get<int64_t>();
  }
  const json::Value& obj(std::string_view key) {
    static const json::Value kNone;
    const json::Value* m = json::member(v, key);
    if (!m) return kNone;
    if (!m->is_object()) {
      ok = false;
      return kNone;
    }
    return *m;
  }
};

// A timestamp as the log wrote it, kept in its own offset; the zero time when absent.
bool readTimestamp(const json::Value& line, std::string& out) {
  const json::Value* ts = json::member(line, "timestamp");
  if (!ts) {
    out = "0001-01-01T00:00:00Z";
    return true;
  }
  if (!ts->is_string()) return false;
  const std::string& text = ts->get_ref<const std::string&>();
  auto t = base::parseRFC3339(text);
  if (!t) return false;
  std::string zone = "Z";
  std::chrono::minutes offset{0};
  if (text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-')) {
    std::string_view z = std::string_view(text).substr(text.size() - 6);
    int h = (z[1] - '0') * 10 + (z[2] - '0');
    int m = (z[4] - '0') * 10 + (z[5] - '0');
    offset = std::chrono::minutes((h * 60 + m) * (z[0] == '-' ? -1 : 1));
    if (offset.count() != 0) zone = std::string(z);
  }
  std::string face = base::formatRFC3339Nano(*t + offset, base::Zone::kUTC);
  face.pop_back();  // the "Z" of the UTC face
  out = face + zone;
  return true;
}

std::string humanText(const json::Value* content) {
  if (!content) return "";
  if (content->is_string()) return textUnlessWrapped(content->get_ref<const std::string&>());
  if (content->is_array()) {
    for (const json::Value& part : *content) {
      if (!part.is_object()) continue;
      const json::Value* type = json::member(part, "type");
      const json::Value* text = json::member(part, "text");
      if (!type || !type->is_string() || *type != "text" || !text || !text->is_string()) continue;
      std::string t = textUnlessWrapped(text->get_ref<const std::string&>());
      if (!t.empty()) return t;
    }
  }
  return "";
}

std::string saidText(const json::Value* content) {
  if (!content) return "";
  if (content->is_string()) return humanSaid(content->get_ref<const std::string&>());
  std::string out;
  if (content->is_array()) {
    for (const json::Value& part : *content) {
      if (!part.is_object()) continue;
      const json::Value* type = json::member(part, "type");
      const json::Value* text = json::member(part, "text");
      if (!type || !type->is_string() || *type != "text" || !text || !text->is_string()) continue;
      std::string t = humanSaid(text->get_ref<const std::string&>());
      if (t.empty()) continue;
      if (!out.empty()) out += "\n";
      out += t;
    }
  }
  return out;
}

std::string stem(const std::string& path) {
  std::string name = base::fs::baseName(path);
  if (name.ends_with(".jsonl")) name.resize(name.size() - 6);
  return name;
}

bool claudeUsage(std::string_view raw, SessionInfo& info) {
  json::Value line = object(raw);
  LineFields f{line};
  const json::Value& message = f.obj("message");
  LineFields m{message};
  std::string model = m.str("model");
  const json::Value& usage = m.obj("usage");
  LineFields u{usage};
  int64_t tokens = u.num("input_tokens") + u.num("cache_read_input_tokens") +
                   u.num("cache_creation_input_tokens");
  if (line.is_null() || !f.ok || !m.ok || !u.ok || usage.is_null()) return true;
  info.context = tokens;
  info.model = model;
  return false;
}

bool codexUsage(std::string_view raw, SessionInfo& info) {
  json::Value line = object(raw);
  LineFields f{line};
  const json::Value& payload = f.obj("payload");
  LineFields p{payload};
  std::string type = p.str("type");
  const json::Value& infoObj = p.obj("info");
  LineFields i{infoObj};
  const json::Value& last = i.obj("last_token_usage");
  LineFields l{last};
  int64_t input = l.num("input_tokens");
  int64_t window = i.num("model_context_window");
  if (line.is_null() || !f.ok || !p.ok || !i.ok || !l.ok) return true;
  if (type != "token_count" || infoObj.is_null()) return true;
  info.context = input;
  info.window = window;
  return false;
}

SessionInfo readClaudeSession(const std::string& path, base::SysTime mtime) {
  SessionInfo info;
  info.agent = "claude";
  info.path = path;
  std::string firstHuman;
  bool haveHuman = false;
  scanLines(path, [&](std::string_view raw) {
    json::Value line = object(raw);
    if (line.is_null()) return true;
    LineFields f{line};
    std::string type = f.str("type");
    std::string aiTitle = f.str("aiTitle");
    bool isMeta = f.flag("isMeta");
    bool isSidechain = f.flag("isSidechain");
    std::string cwd = f.str("cwd");
    std::string branch = f.str("gitBranch");
    const json::Value& message = f.obj("message");
    LineFields m{message};
    std::string role = m.str("role");
    if (!f.ok || !m.ok) return true;
    if (info.project.empty()) info.project = cwd;
    if (info.branch.empty()) info.branch = branch;
    if (type == "ai-title" && !trimmed(aiTitle).empty()) {
      info.title = squeezeTitle(aiTitle);
      return false;
    }
    if (!haveHuman && type == "user" && !isMeta && !isSidechain && role == "user") {
      firstHuman = humanText(json::member(message, "content"));
      haveHuman = !firstHuman.empty();
    }
    return true;
  });
  if (info.title.empty()) info.title = squeezeTitle(firstHuman);
  info.id = stem(path);
  info.lastActivity = mtime;
  scanTail(path, [&info](std::string_view raw) { return claudeUsage(raw, info); });
  return info;
}

SessionInfo readCodexSession(const std::string& path, base::SysTime mtime) {
  SessionInfo info;
  info.agent = "codex";
  info.path = path;
  std::string firstHuman;
  scanLines(path, [&](std::string_view raw) {
    json::Value line = object(raw);
    if (line.is_null()) return true;
    LineFields f{line};
    std::string type = f.str("type");
    const json::Value& payload = f.obj("payload");
    LineFields p{payload};
    std::string ptype = p.str("type");
    std::string sessionID = p.str("session_id");
    std::string id = p.str("id");
    std::string cwd = p.str("cwd");
    const json::Value& git = p.obj("git");
    LineFields g{git};
    std::string branch = g.str("branch");
    std::string message = p.str("message");
    std::string role = p.str("role");
    const json::Value* content = json::member(payload, "content");
    if (content && !content->is_array()) return true;
    if (!f.ok || !p.ok || !g.ok) return true;
    if (type == "session_meta") {
      if (!sessionID.empty()) {
        info.id = sessionID;
      } else if (!id.empty()) {
        info.id = id;
      }
      if (!cwd.empty()) info.project = cwd;
      if (!git.is_null()) info.branch = branch;
    } else if (type == "event_msg" && ptype == "user_message") {
      std::string text = textUnlessWrapped(message);
      if (!text.empty()) {
        info.title = squeezeTitle(text);
        return false;
      }
    } else if (type == "response_item" && ptype == "message" && role == "user" &&
               firstHuman.empty() && content) {
      for (const json::Value& part : *content) {
        const json::Value* pt = json::member(part, "type");
        const json::Value* text = json::member(part, "text");
        if (!pt || *pt != "input_text" || !text || !text->is_string()) continue;
        std::string t = textUnlessWrapped(text->get_ref<const std::string&>());
        if (!t.empty()) {
          firstHuman = t;
          break;
        }
      }
    }
    if (info.project.empty() && !cwd.empty()) info.project = cwd;
    return true;
  });
  if (info.title.empty()) info.title = squeezeTitle(firstHuman);
  if (info.id.empty()) info.id = stem(path);
  info.lastActivity = mtime;
  scanTail(path, [&info](std::string_view raw) { return codexUsage(raw, info); });
  return info;
}

struct sessionCacheEntry {
  base::SysTime mtime;
  int64_t size = 0;
  SessionInfo info;
};

struct {
  std::mutex mu;
  std::map<std::string, sessionCacheEntry> entries;
} sessionCache;

using ComputeFn = SessionInfo (*)(const std::string&, base::SysTime);

SessionInfo cachedSession(const std::string& path, base::SysTime mtime, int64_t size,
                          ComputeFn compute) {
  {
    std::lock_guard lk(sessionCache.mu);
    auto it = sessionCache.entries.find(path);
    if (it != sessionCache.entries.end() && it->second.size == size && it->second.mtime == mtime) {
      return it->second.info;
    }
  }
  SessionInfo info = compute(path, mtime);
  std::lock_guard lk(sessionCache.mu);
  if (sessionCache.entries.size() >= kCacheEntries) sessionCache.entries.clear();
  sessionCache.entries[path] = sessionCacheEntry{mtime, size, info};
  return info;
}

// Regular files only: a link in a log folder is not a session.
void addIfLog(const std::string& path, ComputeFn compute, std::vector<SessionInfo>& out) {
  auto st = base::fs::lstat(path);
  if (!st || !st->isFile()) return;
  out.push_back(cachedSession(path, st->mtime, st->size, compute));
}

void claudeSessions(const std::string& root, std::vector<SessionInfo>& out) {
  auto projects = base::fs::readDir(root);
  if (!projects) return;
  for (const auto& p : *projects) {
    if (p.type != base::fs::Type::kDir) continue;
    std::string folder = base::fs::join(root, p.name);
    auto files = base::fs::readDir(folder);
    if (!files) continue;
    for (const auto& f : *files) {
      if (f.type == base::fs::Type::kDir || !f.name.ends_with(".jsonl")) continue;
      addIfLog(base::fs::join(folder, f.name), readClaudeSession, out);
    }
  }
}

void codexSessions(const std::string& root, std::vector<SessionInfo>& out) {
  (void)base::fs::walk(
      root,
      [&out](const base::fs::WalkEntry& e) {
        if (e.type != base::fs::Type::kDir && e.name.starts_with("rollout-") &&
            e.name.ends_with(".jsonl")) {
          addIfLog(e.path, readCodexSession, out);
        }
        return base::fs::WalkAction::kContinue;
      },
      [](const std::string&, const base::Error&) { return base::fs::WalkAction::kSkipDir; });
}

}  // namespace

json::Value SessionInfo::toJSON() const {
  json::Value v = json::Value::object();
  v["agent"] = agent;
  v["id"] = id;
  v["title"] = title;
  json::omitEmpty(v, "project", project);
  json::omitEmpty(v, "branch", branch);
  v["lastActivity"] = base::formatRFC3339Nano(lastActivity, base::Zone::kLocal);
  v["path"] = path;
  json::omitEmpty(v, "context", context);
  json::omitEmpty(v, "window", window);
  json::omitEmpty(v, "model", model);
  return v;
}

json::Value Said::toJSON() const {
  json::Value v = json::Value::object();
  v["at"] = at;
  v["text"] = text;
  return v;
}

base::Result<SessionRoots> DefaultSessionRoots(std::string_view home) {
  if (home.empty()) {
    return base::fail(base::Error("agent sessions: no home directory ($HOME is not defined)"));
  }
  return SessionRoots{base::fs::join(home, ".claude", "projects"),
                      base::fs::join(home, ".codex", "sessions")};
}

std::vector<SessionInfo> ListSessions(const std::string& claudeRoot, const std::string& codexRoot,
                                      const std::string& project, int64_t limit) {
  std::vector<SessionInfo> all;
  claudeSessions(claudeRoot, all);
  codexSessions(codexRoot, all);
  if (!project.empty()) {
    std::erase_if(all, [&project](const SessionInfo& s) { return s.project != project; });
  }
  std::sort(all.begin(), all.end(), [](const SessionInfo& a, const SessionInfo& b) {
    if (a.lastActivity != b.lastActivity) return a.lastActivity > b.lastActivity;
    return a.path < b.path;
  });
  if (limit <= 0) limit = 50;
  if (all.size() > static_cast<size_t>(limit)) all.resize(static_cast<size_t>(limit));
  return all;
}

void scanLines(const std::string& path, const LineVisitor& visit) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return;
  std::string buf(kHeadWindow, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string_view window(buf.data(), got);
  int lines = 0;
  while (!window.empty() && lines < kHeadLines) {
    size_t nl = window.find('\n');
    std::string_view line = nl == std::string_view::npos ? window : window.substr(0, nl + 1);
    window.remove_prefix(line.size());
    if (line == "\n") continue;
    ++lines;
    if (!visit(line)) return;
  }
}

void scanTail(const std::string& path, const LineVisitor& visit) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return;
  off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0) return;
  off_t from = size > static_cast<off_t>(kTailWindow) ? size - static_cast<off_t>(kTailWindow) : 0;
  std::string buf(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n =
        ::pread(fd.get(), buf.data() + got, buf.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string_view window(buf.data(), got);
  while (!window.empty()) {
    size_t nl = window.rfind('\n', window.size() - 1);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = window;
      window = {};
    } else {
      line = window.substr(nl + 1);
      window = window.substr(0, nl);
    }
    if (base::trimView(line).empty()) continue;
    if (!visit(line)) return;
  }
}

std::string squeezeTitle(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = base::decodeUtf8(text, i, cp);
    if (n != 0 && base::isUnicodeSpace(cp)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.append(text.substr(i, n == 0 ? 1 : n));
    }
    i += n == 0 ? 1 : n;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  size_t cut = out.size();
  if (codePoints(out, 120, &cut) > 120) out = out.substr(0, cut) + "…";
  return out;
}

std::string textUnlessWrapped(std::string_view text) {
  std::string_view t = trimmed(text);
  if (t.empty() || t.starts_with("<") || t.starts_with("# AGENTS.md")) return "";
  return std::string(t);
}

std::string humanSaid(std::string_view text) {
  static constexpr std::string_view kDropped[] = {"<system-reminder>",
                                                  "<command-name>",
                                                  "<command-message>",
                                                  "<local-command",
                                                  "<user-prompt-submit-hook>",
                                                  "<task-notification>",
                                                  "[Request interrupted",
                                                  "Caveat:",
                                                  "# AGENTS.md"};
  std::string_view t = trimmed(text);
  if (t.empty()) return "";
  for (std::string_view p : kDropped) {
    if (t.starts_with(p)) return "";
  }
  if (t.starts_with("<")) {
    size_t close = t.find('>');
    if (close != std::string_view::npos && close >= 1 && close <= 39 &&
        t.substr(0, close).find(' ') == std::string_view::npos) {
      return "";
    }
  }
  return std::string(t);
}

base::Result<std::vector<Said>> SessionSaid(const std::string& path, int64_t n) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::fail(base::sysError("open " + path, errno));
  std::vector<Said> turns;
  auto take = [&turns](std::string_view raw) {
    if (raw.empty()) return;
    json::Value line = object(raw);
    if (line.is_null()) return;
    LineFields f{line};
    std::string type = f.str("type");
    const json::Value& message = f.obj("message");
    const json::Value& payload = f.obj("payload");
    if (!f.ok) return;
    Said s;
    if (!readTimestamp(line, s.at)) return;
    if (type == "user") {
      LineFields c{line};
      bool meta = c.flag("isMeta"), side = c.flag("isSidechain");
      LineFields m{message};
      std::string role = m.str("role");
      if (!c.ok || !m.ok || meta || side || role != "user") return;
      s.text = saidText(json::member(message, "content"));
    } else if (type == "event_msg") {
      LineFields p{payload};
      std::string ptype = p.str("type");
      std::string text = p.str("message");
      if (!p.ok || ptype != "user_message") return;
      s.text = humanSaid(text);
    }
    if (!s.text.empty()) turns.push_back(std::move(s));
  };

  // Line by line, so a large log never sits in memory whole; over-long lines are passed over.
  std::string buf;
  bool skipping = false;
  constexpr size_t kChunk = 256u << 10;
  for (;;) {
    size_t old = buf.size();
    buf.resize(old + kChunk);
    ssize_t got = ::read(fd.get(), buf.data() + old, kChunk);
    if (got < 0) {
      buf.resize(old);
      if (errno == EINTR) continue;
      return base::fail(base::sysError("read " + path, errno));
    }
    buf.resize(old + static_cast<size_t>(got));
    if (got == 0) break;
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (skipping) {
        skipping = false;
        continue;
      }
      if (nl - start <= kSaidLine) take(std::string_view(buf).substr(start, nl - start));
    }
    buf.erase(0, start);
    if (buf.size() > kSaidLine) {
      skipping = true;
      buf.clear();
    }
  }
  if (!skipping && buf.size() <= kSaidLine) take(buf);

  if (n < 1 || n > 500) n = 500;
  if (turns.size() > static_cast<size_t>(n)) turns.erase(turns.begin(), turns.end() - n);
  return turns;
}

}  // namespace runner::journal
