#include "runner/internal/terminal/handover.h"

#include <unistd.h>

#include <cstdio>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unicode.h"

namespace runner::terminal {
namespace {

using base::json::Value;

base::Error typeErr(std::string_view key, std::string_view want) {
  return base::errorf(base::json::kInvalid, "handover state: {} is not {}", key, want);
}

base::Status readInt(const Value& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
      return base::fail(typeErr(key, "a 64-bit integer"));
    out = v.get<int64_t>();
    return {};
  }
  return base::fail(typeErr(key, "an integer"));
}

base::Status readStr(const Value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::fail(typeErr(key, "a string"));
  out = v.get<std::string>();
  return {};
}

base::Status readTime(const Value& v, std::string_view key, SysTime& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::fail(typeErr(key, "a time"));
  auto t = parseTime(v.get<std::string>());
  if (!t) return base::fail(typeErr(key, "an RFC 3339 time"));
  out = *t;
  return {};
}

base::Result<SessionState> decodeSession(const Value& v) {
  if (v.is_null()) return SessionState{};
  if (!v.is_object()) return base::fail(typeErr("sessions[]", "an object"));
  SessionState s;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Value& m = it.value();
    base::Status st;
    if (base::equalFoldUnicode(k, "sid"))
      st = readStr(m, "sid", s.sid);
    else if (base::equalFoldUnicode(k, "scope"))
      st = readStr(m, "scope", s.scope);
    else if (base::equalFoldUnicode(k, "cmd"))
      st = readStr(m, "cmd", s.cmd);
    else if (base::equalFoldUnicode(k, "cwd"))
      st = readStr(m, "cwd", s.cwd);
    else if (base::equalFoldUnicode(k, "desk"))
      st = readStr(m, "desk", s.desk);
    else if (base::equalFoldUnicode(k, "started"))
      st = readTime(m, "started", s.started);
    else if (base::equalFoldUnicode(k, "lastOutput"))
      st = readTime(m, "lastOutput", s.lastOutput);
    else if (base::equalFoldUnicode(k, "outBytes"))
      st = readInt(m, "outBytes", s.outBytes);
    else if (base::equalFoldUnicode(k, "pid"))
      st = readInt(m, "pid", s.pid);
    else if (base::equalFoldUnicode(k, "fd"))
      st = readInt(m, "fd", s.fd);
    else if (base::equalFoldUnicode(k, "tail")) {
      std::string text;
      st = readStr(m, "tail", text);
      if (st) {
        // The outgoing runner's text is taken as it always was, its unused bits unchecked.
        auto tail = base::base64Decode(text, {.allowTrailingBits = true});
        if (tail)
          s.tail = std::move(*tail);
        else
          st = base::fail(typeErr("tail", "base64"));
      }
    }
    if (!st) return base::fail(st.error());
  }
  return s;
}

base::Result<Handoff> decode(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return base::fail(parsed.error());
  const Value& v = *parsed;
  Handoff h;
  if (v.is_null()) return h;
  if (!v.is_object()) return base::fail(typeErr("handover state", "an object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Value& m = it.value();
    base::Status st;
    if (base::equalFoldUnicode(k, "version"))
      st = readInt(m, "version", h.version);
    else if (base::equalFoldUnicode(k, "addr"))
      st = readStr(m, "addr", h.addr);
    else if (base::equalFoldUnicode(k, "listenFd"))
      st = readInt(m, "listenFd", h.listenFd);
    else if (base::equalFoldUnicode(k, "sessions")) {
      h.sessions.clear();
      if (m.is_null()) continue;
      if (!m.is_array()) return base::fail(typeErr("sessions", "an array"));
      for (const auto& e : m) {
        auto s = decodeSession(e);
        if (!s) return base::fail(s.error());
        h.sessions.push_back(std::move(*s));
      }
    }
    if (!st) return base::fail(st.error());
  }
  return h;
}

void setAside(const std::string& path) {
  std::string bad = path + ".bad";
  if (std::rename(path.c_str(), bad.c_str()) != 0) ::unlink(path.c_str());
}

}  // namespace

base::Result<Handoff> LoadHandoff(const std::string& path) {
  auto data = base::fs::readFile(path);
  if (!data) return base::fail(data.error());
  auto h = decode(*data);
  if (!h) {
    setAside(path);
    return base::fail(h.error());
  }
  if (h->version != kHandoverVersion) {
    setAside(path);
    return base::fail(
        base::errorf("handover state v{}, this build speaks v{}", h->version, kHandoverVersion));
  }
  ::unlink(path.c_str());
  return h;
}

base::Result<Handoff> TakeHandoff(const EnvLookup& lookup) {
  std::string path = lookup ? lookup("VEM_HANDOVER_STATE") : std::string();
  if (path.empty()) return base::fail(base::Error(kNoHandover));
  auto h = LoadHandoff(path);
  if (!h && h.error().is(base::kNotExist)) return base::fail(base::Error(kNoHandover));
  return h;
}

}  // namespace runner::terminal
