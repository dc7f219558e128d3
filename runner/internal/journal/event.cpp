#include "runner/internal/journal/event.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "runner/internal/journal/bytes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace runner::journal {
namespace json = base::json;

namespace {

bool blank(std::string_view s) { return base::trimView(s).empty(); }

base::Status refused(std::string_view law) {
  return base::fail(base::Error::wrapping(
      std::string(law) + ": " + std::string(ErrInvalidEvent.text()), base::Error(ErrInvalidEvent)));
}

bool isTime(std::string_view s) { return base::parseRFC3339(s).has_value(); }

using Fields = std::vector<std::string_view>;

const Fields kEventFields = {"id",          "at",     "source",   "kind",  "project",
                             "projectPath", "branch", "anchors",  "title", "body",
                             "ref",         "status", "decision", "park"};
const Fields kAnchorFields = {"kind", "path", "line", "selector", "url", "text", "nodeId", "ref"};
const Fields kRefFields = {"path", "offset", "runId"};
const Fields kDecisionFields = {"why", "alternatives", "risks", "role", "task", "commit"};
const Fields kParkFields = {"head", "commits", "dirty", "open", "shells", "next", "resumedAt"};
const Fields kShellFields = {"cmd", "label", "resume"};

// A set of fields as the skimmer meets their keys: each as the journal writes it, `"name":`, so
// that a key is told in place by one compare.
struct Keys {
  explicit Keys(const Fields& f) : names(f) {
    for (std::string_view n : f) written.push_back("\"" + std::string(n) + "\":");
  }
  const Fields& names;
  std::vector<std::string> written;
};

const Keys kEventKeys(kEventFields), kAnchorKeys(kAnchorFields), kRefKeys(kRefFields),
    kDecisionKeys(kDecisionFields), kParkKeys(kParkFields), kShellKeys(kShellFields);

// Decoding walks each object once: a member names a field exactly or else under simple case
// folding ("ſource" is source), a later member for the same field wins, and strict decoding
// refuses one that names none.
class Decoder {
 public:
  explicit Decoder(bool strict) : strict_(strict) {}

  const base::Error* error() const { return err_ ? &*err_ : nullptr; }

  // Calls fn(field index, member) for each member of the object; null is an empty object.
  template <typename Fn>
  void members(const json::Value& v, const Fields& fields, std::string_view where, Fn&& fn) {
    if (err_ || v.is_null()) return;
    if (!v.is_object()) {
      fail("json: cannot unmarshal " + std::string(v.type_name()) + " into " +
           std::string(where.empty() ? "an event" : where));
      return;
    }
    for (const auto& [k, m] : v.items()) {
      int idx = -1;
      for (size_t i = 0; i < fields.size() && idx < 0; ++i) {
        if (fields[i] == k) idx = static_cast<int>(i);
      }
      for (size_t i = 0; i < fields.size() && idx < 0; ++i) {
        if (base::equalFoldUnicode(fields[i], k)) idx = static_cast<int>(i);
      }
      if (idx < 0) {
        if (strict_) {
          fail("json: unknown field " + base::quote(std::string(where) + k));
          return;
        }
        continue;
      }
      fn(static_cast<size_t>(idx), m);
      if (err_) return;
    }
  }

  void str(const json::Value& m, std::string& out, std::string_view field) {
    if (m.is_null()) return;
    if (!m.is_string()) return typeError(m, field, "string");
    out = m.get_ref<const std::string&>();
  }
  void i64(const json::Value& m, int64_t& out, std::string_view field) {
    if (m.is_null()) return;
    if (m.is_number_integer()) {
      if (m.is_number_unsigned() && m.get<uint64_t>() > uint64_t(INT64_MAX)) {
        return typeError(m, field, "int64");
      }
      out = m.get<int64_t>();
      return;
    }
    if (m.is_number_float()) {
      double d = m.get<double>();
      if (d == static_cast<double>(static_cast<int64_t>(d))) {
        out = static_cast<int64_t>(d);
        return;
      }
    }
    typeError(m, field, "int64");
  }
  void strList(const json::Value& m, std::vector<std::string>& out, std::string_view field) {
    if (m.is_null()) return;
    if (!m.is_array()) return typeError(m, field, "[]string");
    out.clear();
    for (const auto& item : m) {
      if (!item.is_string()) return typeError(item, field, "string");
      out.push_back(item.get_ref<const std::string&>());
    }
  }
  // Calls fn(element) for each element of a list member.
  template <typename Fn>
  void list(const json::Value& m, std::string_view field, Fn&& fn) {
    if (m.is_null()) return;
    if (!m.is_array()) return typeError(m, field, "[]object");
    for (const auto& item : m) {
      fn(item);
      if (err_) return;
    }
  }

 private:
  void fail(std::string message) {
    if (!err_) err_.emplace(json::kInvalid, std::move(message));
  }
  void typeError(const json::Value& m, std::string_view field, std::string_view type) {
    fail("json: cannot unmarshal " + std::string(m.type_name()) + " into field " +
         base::quote(field) + " of type " + std::string(type));
  }

  bool strict_;
  std::optional<base::Error> err_;
};

// The first byte at or after i that ends a run of plain string bytes: a quote, a backslash or a
// control byte; n when there is none. `high` gains a bit when a byte of the run is not ASCII.
[[gnu::always_inline]] inline size_t stringStop(const char* p, size_t i, size_t n, uint32_t& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    const auto top = static_cast<uint32_t>(_mm_movemask_epi8(v));
    if (int m = _mm_movemask_epi8(hit)) {
      const int at = __builtin_ctz(m);
      high |= top & ((1u << at) - 1);
      return i + static_cast<size_t>(at);
    }
    high |= top;
  }
#endif
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    high |= c >> 7;
  }
  return n;
}

// A recursive-descent reader of the shapes decodeEvent takes, accepting only what it can vouch
// for: each key spelled as its field once per object, no null, integers without fraction or
// exponent. Strings other than the handed-out members are checked, not decoded: the reader turns
// bad UTF-8 into U+FFFD and never refuses it.
class Skimmer {
 public:
  explicit Skimmer(std::string_view line) : p_(line.data()), n_(line.size()) {}

  // All of it in one function: the place in the line stays in a register, not in memory.
  [[gnu::flatten]] bool event(Skimmed& out) {
    std::string_view* wanted[] = {&out.id,      nullptr,          &out.source, &out.kind,
                                  &out.project, &out.projectPath, nullptr,     nullptr,
                                  nullptr,      nullptr,          nullptr,     &out.status};
    bool ok = object(kEventKeys, [&](size_t f) {
      switch (f) {
        case 7:
          return array([&] {
            return object(kAnchorKeys,
                          [&](size_t af) { return af == 2 ? integer() : string(nullptr); });
          });
        case 10:
          return object(kRefKeys, [&](size_t rf) { return rf == 1 ? integer() : string(nullptr); });
        case 12:
          return object(kDecisionKeys, [&](size_t) { return string(nullptr); });
        case 13:
          return object(kParkKeys, [&](size_t pf) {
            switch (pf) {
              case 1:
              case 2:
              case 3:
                return array([&] { return string(nullptr); });
              case 4:
                return array(
                    [&] { return object(kShellKeys, [&](size_t) { return string(nullptr); }); });
              default:
                return string(nullptr);
            }
          });
        default:
          return string(f < std::size(wanted) ? wanted[f] : nullptr);
      }
    });
    space();
    return ok && i_ == n_;
  }

 private:
  [[gnu::always_inline]] void space() {
    // The journal writes no white space between tokens: the byte here is nearly always the next.
    const bool blank = i_ < n_ && static_cast<unsigned char>(p_[i_]) <= ' ';
    if (!blank) return;
    while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\t' || p_[i_] == '\r' || p_[i_] == '\n')) ++i_;
  }
  [[gnu::always_inline]] bool take(char c) {
    if (i_ < n_ && p_[i_] == c) {
      ++i_;
      return true;
    }
    space();
    if (i_ >= n_ || p_[i_] != c) return false;
    ++i_;
    return true;
  }

  // A string; its value goes to *out when it is the bytes between the quotes, else false.
  [[gnu::always_inline]] bool string(std::string_view* out) {
    if (!take('"')) return false;
    size_t start = i_;
    bool plain = true;
    uint32_t high = 0;
    for (;;) {
      i_ = stringStop(p_, i_, n_, high);
      if (i_ >= n_) return false;
      char c = p_[i_];
      if (c == '"') break;
      if (c != '\\' || i_ + 1 >= n_) return false;
      plain = false;
      char e = p_[i_ + 1];
      if (e == 'u') {
        if (i_ + 6 > n_) return false;
        for (size_t k = 2; k < 6; ++k) {
          if (!hexDigit(p_[i_ + k])) return false;
        }
        i_ += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                 e == 'r' || e == 't') {
        i_ += 2;
      } else {
        return false;
      }
    }
    std::string_view v(p_ + start, i_ - start);
    ++i_;
    if (out == nullptr) return true;
    if (!plain) return false;
    if (high == 0) {
      *out = v;
      return true;
    }
    for (size_t k = 0; k < v.size(); ++k) {
      if (static_cast<unsigned char>(v[k]) < 0x80) continue;
      char32_t cp;
      size_t len = base::decodeUtf8(v, k, cp);
      if (len == 0) return false;
      k += len - 1;
    }
    *out = v;
    return true;
  }

  // An integer that fits int64 on its face: at most 18 digits.
  bool integer() {
    space();
    if (i_ < n_ && p_[i_] == '-') ++i_;
    size_t digits = i_;
    if (i_ < n_ && p_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    }
    if (i_ == digits || i_ - digits > 18) return false;
    return i_ >= n_ || (p_[i_] != '.' && p_[i_] != 'e' && p_[i_] != 'E');
  }

  // The key as written, `"field":`, right here (after white space), taken when it is.
  [[gnu::always_inline]] bool literalKey(std::string_view written) {
    space();
    const size_t n = written.size();
    if (i_ + n > n_ || !sameBytes(std::string_view(p_ + i_, n), written)) return false;
    i_ += n;
    return true;
  }
  static bool hexDigit(char c) {
    static constexpr auto kHex = [] {
      std::array<bool, 256> t{};
      for (char d : std::string_view("0123456789abcdefABCDEF"))
        t[static_cast<unsigned char>(d)] = true;
      return t;
    }();
    return kHex[static_cast<unsigned char>(c)];
  }

  // An object whose keys are each one of `fields` exactly and come once; member(field index)
  // reads each value.
  template <typename Fn>
  bool object(const Keys& keys, Fn&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    uint32_t seen = 0;
    size_t f = 0;
    // Held here: the members' readers could, for all the compiler knows, change the list.
    const std::string_view* names = keys.names.data();
    const std::string* written = keys.written.data();
    const size_t count = keys.names.size();
    do {
      // The journal writes members in field order: the field after the last is tried first, as
      // it stands in the line, and only a key of another field is read as a string.
      f = f < count ? f : 0;
      // Empty members are left out: the fields after the next are tried before the key is read.
      size_t ahead = f;
      while (ahead < count && !literalKey(written[ahead])) ++ahead;
      if (ahead < count) {
        f = ahead;
      } else {
        std::string_view key;
        if (!string(&key) || !take(':')) return false;
        f = 0;
        while (f < count && !sameBytes(names[f], key)) ++f;
        if (f == count) return false;
      }
      if ((seen & (1u << f)) != 0) return false;
      seen |= 1u << f;
      if (!member(f)) return false;
      ++f;
    } while (take(','));
    return take('}');
  }

  template <typename Fn>
  bool array(Fn&& element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!element()) return false;
    } while (take(','));
    return take(']');
  }

  const char* p_;
  size_t n_;
  size_t i_ = 0;
};

}  // namespace

bool ParkBody::empty() const {
  return blank(next) && commits.empty() && dirty.empty() && open.empty() && shells.empty();
}

base::Status Event::Validate() const {
  if (blank(id)) return refused("id is required");
  if (blank(source)) return refused("source is required");
  if (blank(kind)) return refused("kind is required");
  if (blank(title)) return refused("title is required");
  if (!isTime(at)) return refused("at must be RFC3339");
  if (!status.empty() && kind != "note") return refused("status belongs to notes only");
  if (!status.empty() && status != "open" && status != "doing" && status != "done" &&
      status != "dropped") {
    return refused("unknown status");
  }
  if (kind == "decision") {
    if (!decision) return refused("decision body is required");
    if (blank(decision->why)) return refused("decision.why is required");
    if (blank(decision->alternatives)) {
      return refused(
          "decision.alternatives is required — a decision without a rejected option is a diff "
          "retold");
    }
    if (FilePaths(anchors).empty()) {
      return refused("decision needs at least one file anchor — it must explain something");
    }
  }
  if (kind == "park") {
    if (!park) return refused("park body is required");
    if (park->empty()) {
      return refused(
          "park needs something to come back to — a note, a commit, a changed file, an open file "
          "or a shell");
    }
    if (!park->resumedAt.empty() && !isTime(park->resumedAt)) {
      return refused("park.resumedAt must be RFC3339");
    }
  }
  return {};
}

std::vector<std::string> FilePaths(const std::vector<Anchor>& anchors) {
  std::vector<std::string> out;
  for (const Anchor& a : anchors) {
    if (a.kind == "file" && !blank(a.path)) out.push_back(a.path);
  }
  return out;
}

json::Value toJSON(const Event& e) {
  json::Value v = json::Value::object();
  v["id"] = e.id;
  v["at"] = e.at;
  v["source"] = e.source;
  v["kind"] = e.kind;
  json::omitEmpty(v, "project", e.project);
  json::omitEmpty(v, "projectPath", e.projectPath);
  json::omitEmpty(v, "branch", e.branch);
  if (!e.anchors.empty()) {
    json::Value list = json::Value::array();
    for (const Anchor& a : e.anchors) {
      json::Value o = json::Value::object();
      o["kind"] = a.kind;
      json::omitEmpty(o, "path", a.path);
      json::omitEmpty(o, "line", a.line);
      json::omitEmpty(o, "selector", a.selector);
      json::omitEmpty(o, "url", a.url);
      json::omitEmpty(o, "text", a.text);
      json::omitEmpty(o, "nodeId", a.nodeId);
      json::omitEmpty(o, "ref", a.ref);
      list.push_back(std::move(o));
    }
    v["anchors"] = std::move(list);
  }
  v["title"] = e.title;
  json::omitEmpty(v, "body", e.body);
  if (e.ref) {
    json::Value o = json::Value::object();
    json::omitEmpty(o, "path", e.ref->path);
    json::omitEmpty(o, "offset", e.ref->offset);
    json::omitEmpty(o, "runId", e.ref->runId);
    v["ref"] = std::move(o);
  }
  json::omitEmpty(v, "status", e.status);
  if (e.decision) {
    const DecisionBody& d = *e.decision;
    json::Value o = json::Value::object();
    o["why"] = d.why;
    o["alternatives"] = d.alternatives;
    json::omitEmpty(o, "risks", d.risks);
    json::omitEmpty(o, "role", d.role);
    json::omitEmpty(o, "task", d.task);
    json::omitEmpty(o, "commit", d.commit);
    v["decision"] = std::move(o);
  }
  if (e.park) {
    const ParkBody& p = *e.park;
    json::Value o = json::Value::object();
    json::omitEmpty(o, "head", p.head);
    json::omitEmpty(o, "commits", p.commits);
    json::omitEmpty(o, "dirty", p.dirty);
    json::omitEmpty(o, "open", p.open);
    if (!p.shells.empty()) {
      json::Value list = json::Value::array();
      for (const ParkShell& s : p.shells) {
        json::Value so = json::Value::object();
        json::omitEmpty(so, "cmd", s.cmd);
        json::omitEmpty(so, "label", s.label);
        json::omitEmpty(so, "resume", s.resume);
        list.push_back(std::move(so));
      }
      o["shells"] = std::move(list);
    }
    json::omitEmpty(o, "next", p.next);
    json::omitEmpty(o, "resumedAt", p.resumedAt);
    v["park"] = std::move(o);
  }
  return v;
}

std::string encodeLine(const Event& e) { return json::encode(toJSON(e)); }

base::Result<Event> decodeEvent(const json::Value& v, bool strict) {
  Decoder d(strict);
  Event e;
  if (!v.is_object()) {
    return base::fail(base::Error(
        json::kInvalid, "json: cannot unmarshal " + std::string(v.type_name()) + " into an event"));
  }
  d.members(v, kEventFields, "", [&](size_t f, const json::Value& m) {
    switch (f) {
      case 0:
        return d.str(m, e.id, "id");
      case 1:
        return d.str(m, e.at, "at");
      case 2:
        return d.str(m, e.source, "source");
      case 3:
        return d.str(m, e.kind, "kind");
      case 4:
        return d.str(m, e.project, "project");
      case 5:
        return d.str(m, e.projectPath, "projectPath");
      case 6:
        return d.str(m, e.branch, "branch");
      case 7:
        e.anchors.clear();
        return d.list(m, "anchors", [&](const json::Value& item) {
          Anchor a;
          d.members(item, kAnchorFields, "anchors.", [&](size_t af, const json::Value& am) {
            switch (af) {
              case 0:
                return d.str(am, a.kind, "anchors.kind");
              case 1:
                return d.str(am, a.path, "anchors.path");
              case 2:
                return d.i64(am, a.line, "anchors.line");
              case 3:
                return d.str(am, a.selector, "anchors.selector");
              case 4:
                return d.str(am, a.url, "anchors.url");
              case 5:
                return d.str(am, a.text, "anchors.text");
              case 6:
                return d.str(am, a.nodeId, "anchors.nodeId");
              default:
                return d.str(am, a.ref, "anchors.ref");
            }
          });
          e.anchors.push_back(std::move(a));
        });
      case 8:
        return d.str(m, e.title, "title");
      case 9:
        return d.str(m, e.body, "body");
      case 10: {
        if (m.is_null()) return;
        Ref r;
        d.members(m, kRefFields, "ref.", [&](size_t rf, const json::Value& rm) {
          switch (rf) {
            case 0:
              return d.str(rm, r.path, "ref.path");
            case 1:
              return d.i64(rm, r.offset, "ref.offset");
            default:
              return d.str(rm, r.runId, "ref.runId");
          }
        });
        e.ref = std::move(r);
        return;
      }
      case 11:
        return d.str(m, e.status, "status");
      case 12: {
        if (m.is_null()) return;
        DecisionBody b;
        d.members(m, kDecisionFields, "decision.", [&](size_t df, const json::Value& dm) {
          std::string* out[] = {&b.why, &b.alternatives, &b.risks, &b.role, &b.task, &b.commit};
          d.str(dm, *out[df], "decision." + std::string(kDecisionFields[df]));
        });
        e.decision = std::move(b);
        return;
      }
      default: {
        if (m.is_null()) return;
        ParkBody p;
        d.members(m, kParkFields, "park.", [&](size_t pf, const json::Value& pm) {
          switch (pf) {
            case 0:
              return d.str(pm, p.head, "park.head");
            case 1:
              return d.strList(pm, p.commits, "park.commits");
            case 2:
              return d.strList(pm, p.dirty, "park.dirty");
            case 3:
              return d.strList(pm, p.open, "park.open");
            case 4:
              p.shells.clear();
              return d.list(pm, "park.shells", [&](const json::Value& item) {
                ParkShell sh;
                d.members(item, kShellFields, "park.shells.",
                          [&](size_t sf, const json::Value& sm) {
                            std::string* out[] = {&sh.cmd, &sh.label, &sh.resume};
                            d.str(sm, *out[sf], "park.shells." + std::string(kShellFields[sf]));
                          });
                p.shells.push_back(std::move(sh));
              });
            case 5:
              return d.str(pm, p.next, "park.next");
            default:
              return d.str(pm, p.resumedAt, "park.resumedAt");
          }
        });
        e.park = std::move(p);
        return;
      }
    }
  });
  if (const base::Error* err = d.error()) return base::fail(*err);
  return e;
}

base::Result<Event> parseLine(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return base::fail(v.error());
  return decodeEvent(*v, false);
}

}  // namespace runner::journal

namespace runner::journal {

bool skimLine(std::string_view line, Skimmed& out) {
  out = Skimmed{};
  return Skimmer(line).event(out);
}

}  // namespace runner::journal
