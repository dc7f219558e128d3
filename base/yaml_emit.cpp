#include <cmath>

#include "base/base64.h"
#include "base/json_detail.h"
#include "base/strings.h"
#include "base/yaml.h"
#include "base/yaml_schema.h"

namespace base::yaml {

namespace {

using json::Value;
namespace jd = json::detail;

// Code points a YAML reader may not take literally or may read as line breaks.
bool yamlPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0xD800 && cp < 0xE000) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

// True when every character outside ASCII is valid UTF-8 and printable, and the ASCII ones are
// printable or one of `allowed`.
bool clean(std::string_view s, std::string_view allowed) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 || c == 0x7F) && allowed.find(static_cast<char>(c)) == std::string_view::npos)
        return false;
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = jd::decodeUtf8(s, i, cp);
    if (n == 0 || !yamlPrintable(cp)) return false;
    i += n;
  }
  return true;
}

// Words YAML 1.1 readers take as booleans; quoted so that such readers see text too.
bool oldBool(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                                "N",  "no",  "No",  "NO",  "on",  "On",
                                                "ON", "off", "Off", "OFF"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  return false;
}

// Whether `s` can stand unquoted and read back as the same string.
bool plainOK(std::string_view s) {
  if (s.empty()) return false;
  if (detail::resolve(s).kind != Kind::String || oldBool(s) || s == "<<") return false;
  char c0 = s[0];
  // Text that begins like a number (timestamps, 1_000, 1:30) reads differently elsewhere.
  if (isDigit(c0)) return false;
  if ((c0 == '-' || c0 == '+' || c0 == '.') && s.size() > 1 && isDigit(s[1])) return false;
  if (std::string_view("?:,[]{}#&*!|>'\"%@`").find(c0) != std::string_view::npos) return false;
  if (c0 == '-') {
    // "-x" is plain text, "- x", "-" and "---" are not.
    if (s.size() < 2 || !isAlnum(s[1])) return false;
  }
  if (s.starts_with("...")) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos)
    return false;
  if (s.find_first_of(",[]{}") != std::string_view::npos) return false;
  return clean(s, "");
}

// Whether `s` can be a literal block: it has a line break, its first text line does not start
// with a blank (that would set the indentation), and it has nothing a block cannot carry.
bool literalOK(std::string_view s) {
  if (s.find('\n') == std::string_view::npos) return false;
  size_t first = s.find_first_not_of('\n');
  if (first == std::string_view::npos) return false;
  if (s[first] == ' ' || s[first] == '\t') return false;
  return clean(s, "\n\t");
}

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = jd::decodeUtf8(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (yamlPrintable(cp)) {
      out.append(s.substr(i, n));
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
    }
    i += n;
  }
  out.push_back('"');
}

void appendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += ".nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-.inf" : ".inf";
    return;
  }
  size_t start = out.size();
  jd::appendFloat(out, d);
  // A float must keep looking like one: 1 would read back as an integer.
  if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
}

class Emitter {
 public:
  explicit Emitter(int indent) : indent_(indent) {}

  std::string out;

  void root(const Value& v) {
    if (v.is_object() && !v.empty()) {
      mapping(v, 0, false);
    } else if (v.is_array() && !v.empty()) {
      sequence(v, 0, false);
    } else {
      scalar(v);
      out.push_back('\n');
    }
  }

 private:
  const int indent_;

  void pad(int n) { out.append(static_cast<size_t>(n), ' '); }

  void scalar(const Value& v) {
    switch (v.type()) {
      case nlohmann::detail::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case nlohmann::detail::value_t::number_integer:
        out += std::to_string(v.get<int64_t>());
        return;
      case nlohmann::detail::value_t::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        return;
      case nlohmann::detail::value_t::number_float:
        appendFloat(out, v.get<double>());
        return;
      case nlohmann::detail::value_t::string:
        text(v.get_ref<const std::string&>());
        return;
      case nlohmann::detail::value_t::binary: {
        const auto& b = v.get_binary();
        text(base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
        return;
      }
      case nlohmann::detail::value_t::object:
        out += "{}";
        return;
      case nlohmann::detail::value_t::array:
        out += "[]";
        return;
      default:
        out += "null";
    }
  }

  void text(std::string_view s) {
    if (plainOK(s)) {
      out.append(s);
    } else {
      appendQuoted(out, s);
    }
  }

  // "|" and its lines at `indent`; `s` passed literalOK.
  void literal(std::string_view s, int indent) {
    size_t end = s.find_last_not_of('\n') + 1;
    size_t breaks = s.size() - end;
    out += breaks == 0 ? "|-\n" : breaks == 1 ? "|\n" : "|+\n";
    std::string_view body = s.substr(0, end);
    size_t pos = 0;
    for (;;) {
      size_t nl = body.find('\n', pos);
      std::string_view line = body.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
      if (!line.empty()) {
        pad(indent);
        out.append(line);
      }
      out.push_back('\n');
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    // Under "|+" the breaks past the first are empty lines of the text.
    if (breaks > 1) out.append(breaks - 1, '\n');
  }

  // The value after "key:" of a mapping at `indent`, or after "- " of an item at `indent`
  // (`item`); ends its last line.
  void value(const Value& v, int indent, bool item) {
    if (v.is_object() && !v.empty()) {
      if (item) return mapping(v, indent + 2, true);
      out.push_back('\n');
      return mapping(v, indent + indent_, false);
    }
    if (v.is_array() && !v.empty()) {
      if (item) return sequence(v, indent + 2, true);
      out.push_back('\n');
      return sequence(v, indent + indent_, false);
    }
    if (!item) out.push_back(' ');
    if (v.is_string() && literalOK(v.get_ref<const std::string&>())) {
      return literal(v.get_ref<const std::string&>(), indent + indent_);
    }
    scalar(v);
    out.push_back('\n');
  }

  // `inlineFirst`: the first line is already started by "- ".
  void mapping(const Value& v, int indent, bool inlineFirst) {
    bool first = true;
    for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
      if (!(first && inlineFirst)) pad(indent);
      first = false;
      text(k);
      out.push_back(':');
      value(e, indent, false);
    }
  }

  void sequence(const Value& v, int indent, bool inlineFirst) {
    bool first = true;
    for (const auto& e : v.get_ref<const Value::array_t&>()) {
      if (!(first && inlineFirst)) pad(indent);
      first = false;
      out += "- ";
      value(e, indent, true);
    }
  }
};

}  // namespace

std::string emit(const json::Value& v) { return emit(v, 4); }

std::string emit(const json::Value& v, int indent) {
  Emitter e(indent < 2 ? 2 : indent);
  e.root(v);
  return std::move(e.out);
}

}  // namespace base::yaml
