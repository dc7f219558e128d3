#include "runner/internal/httpapi/answer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "base/http/http.h"
#include "base/strings.h"

namespace runner::httpapi {

void writeJSON(base::http::ResponseWriter& w, int status, const base::json::Value& value) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  // The status is already out, so a failed write has no one left to tell.
  (void)w.write(base::json::encodeLine(value));
}

void writeErr(base::http::ResponseWriter& w, int status, std::string_view code,
              std::string_view message) {
  base::json::Value body = base::json::Value::object();
  body["error"] = std::string(code);
  body["message"] = std::string(message);
  writeJSON(w, status, body);
}

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the first JSON value in `s` (leading white space included), or 0 when no value
// ends within `s`. Only the value's extent is found here; the parser judges its content.
size_t firstValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isJSONSpace(s[i])) ++i;
  if (i == s.size()) return 0;
  char c = s[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inString = false;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (inString) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          inString = false;
        }
        continue;
      }
      if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return 0;
  }
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return 0;
  }
  // A number or a literal runs to the first character that cannot continue it.
  size_t start = i;
  while (i < s.size()) {
    char ch = s[i];
    bool word = base::isAlnum(ch) || ch == '-' || ch == '+' || ch == '.';
    if (!word) break;
    ++i;
  }
  if (i == start) return i + 1;  // a stray character: let the parser refuse it
  return i;
}

// Reads the body up to `limit` bytes; `cut` tells whether it went on past them. A declared
// length is made room for at once, so a large body is written once instead of moved to fresh
// memory at each doubling; a claim past the limit makes room for the limit only.
base::Result<std::string> readBodyPrefix(base::http::Request& r, size_t limit, bool& cut) {
  std::string body;
  if (r.contentLength() > 0) {
    body.reserve(
        static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(r.contentLength()), limit)));
  }
  // What a body of no declared length, or one going on past it, is read through.
  std::array<char, 16 * 1024> buf;
  cut = false;
  while (body.size() < limit) {
    const size_t have = body.size();
    const size_t room = std::min(body.capacity() - have, limit - have);
    base::Result<size_t> n = size_t{0};
    if (room > 0) {
      body.resize_and_overwrite(have + room, [&](char* p, size_t) {
        n = r.read(std::span<char>(p + have, room));
        return have + (n ? *n : 0);
      });
    } else {
      n = r.read(std::span<char>(buf.data(), std::min(buf.size(), limit - have)));
      if (n) body.append(buf.data(), *n);
    }
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return body;
  }
  // A body of exactly the limit has ended too; only one that goes on is cut.
  char probe;
  auto n = r.read(std::span<char>(&probe, 1));
  cut = !n || *n != 0;
  return body;
}

}  // namespace

std::string capText(size_t bytes) { return base::sizeText(bytes); }

base::Result<std::string> readWholeBody(base::http::Request& r, size_t limit) {
  bool cut = false;
  auto body = readBodyPrefix(r, limit, cut);
  if (body && cut) {
    return base::fail(base::errorf(kBodyTooLarge, "request body exceeds {}", capText(limit)));
  }
  return body;
}

base::Result<base::json::Value> decodeJSON(base::http::Request& r, size_t limit) {
  auto read = readWholeBody(r, limit);
  if (!read) return std::unexpected(read.error());
  const std::string& body = *read;
  size_t end = firstValueEnd(body);
  if (end == 0) {
    return base::fail(base::Error(base::json::kInvalid, "unexpected end of JSON input"));
  }
  // A name that is not UTF-8 is refused, never taken with U+FFFD in its place.
  return base::json::parseText(std::string_view(body).substr(0, end));
}

base::Result<base::json::Value> decodeJSON(base::http::Request& r,
                                           std::initializer_list<std::string_view> fields) {
  auto v = decodeJSON(r);
  if (!v) return v;
  return base::json::matchFields(*v, fields);
}

base::Result<base::json::Value> decodeSettings(base::http::Request& r,
                                               std::initializer_list<std::string_view> fields) {
  auto v = decodeJSON(r);
  if (!v) return v;
  auto known = base::json::matchFields(*v, fields);
  if (known && known->empty() && v->is_object() && !v->empty()) {
    std::string names;
    for (const auto& f : fields) names += (names.empty() ? "" : ", ") + std::string(f);
    return base::fail(
        base::errorf(kNoKnownMember, "the body names none of the settings here ({})", names));
  }
  return known;
}

}  // namespace runner::httpapi
