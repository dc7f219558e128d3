#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/base64.h"
#include "base/json_detail.h"

namespace base::json {

namespace detail {

void appendFloat(std::string& out, double d) {
  // Shortest digits come from the exponent form; fixed notation is laid out from those digits,
  // so large values end in zeros (18446744073709552000) as peers write them, not in the exact
  // binary value's digits.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // One-digit negative exponents lose their padding zero: 1e-07 is written 1e-7.
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string_view mant = sci.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  char digits[32];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  if (exp >= 0) {
    size_t whole = static_cast<size_t>(exp) + 1;
    if (nd <= whole) {
      out.append(digits, nd);
      out.append(whole - nd, '0');
    } else {
      out.append(digits, whole);
      out.push_back('.');
      out.append(digits + whole, nd - whole);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

bool parseFloat(std::string_view s, double& out, bool& overflow) {
  overflow = false;
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  if (r.ptr != s.data() + s.size()) return false;
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range either way: the decimal exponent of the first significant digit tells which.
  bool neg = s[0] == '-';
  long mag = 0;
  bool seenDigit = false, point = false;
  size_t i = neg ? 1 : 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    char c = s[i];
    if (c == '.') {
      point = true;
    } else if (!seenDigit && c == '0') {
      if (point) --mag;
    } else {
      if (!seenDigit && point) --mag;
      seenDigit = true;
      if (!point) ++mag;
    }
  }
  if (i < s.size()) {
    long e = 0;
    std::string_view es = s.substr(i + 1);
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    auto er = std::from_chars(es.data(), es.data() + es.size(), e);
    if (er.ec == std::errc::result_out_of_range) e = es[0] == '-' ? -100000 : 100000;
    mag += e;
  }
  if (mag <= 0) {
    out = neg ? -0.0 : 0.0;
    return true;
  }
  overflow = true;
  out = neg ? -HUGE_VAL : HUGE_VAL;
  return true;
}

}  // namespace detail

namespace {

// 0: written as it is; 1: escaped; 2: first byte of a multi-byte sequence (or an invalid byte).
constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    }
  }
}

void appendStringAs(std::string& out, std::string_view s, bool html);

template <typename J>
class Writer {
 public:
  Writer(std::string& out, bool indent, bool html = true)
      : out_(out), indent_(indent), html_(html) {}

  void value(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::detail::value_t::null:
      case nlohmann::detail::value_t::discarded:
        out_ += "null";
        return;
      case nlohmann::detail::value_t::boolean:
        out_ += *v.template get_ptr<const typename J::boolean_t*>() ? "true" : "false";
        return;
      case nlohmann::detail::value_t::number_integer:
        integer(*v.template get_ptr<const typename J::number_integer_t*>());
        return;
      case nlohmann::detail::value_t::number_unsigned:
        integer(*v.template get_ptr<const typename J::number_unsigned_t*>());
        return;
      case nlohmann::detail::value_t::number_float: {
        double d = *v.template get_ptr<const typename J::number_float_t*>();
        if (std::isfinite(d)) {
          detail::appendFloat(out_, d);
        } else {
          out_ += "null";
        }
        return;
      }
      case nlohmann::detail::value_t::string:
        appendStringAs(out_, *v.template get_ptr<const typename J::string_t*>(), html_);
        return;
      case nlohmann::detail::value_t::binary: {
        // Bytes have no JSON form; base64 text is what peers expect for them.
        const auto& b = *v.template get_ptr<const typename J::binary_t*>();
        out_.push_back('"');
        out_ += base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        out_.push_back('"');
        return;
      }
      case nlohmann::detail::value_t::array: {
        const auto& a = *v.template get_ptr<const typename J::array_t*>();
        if (a.empty()) {
          out_ += "[]";
          return;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& e : a) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          value(e, depth + 1);
        }
        newline(depth);
        out_.push_back(']');
        return;
      }
      case nlohmann::detail::value_t::object: {
        const auto& o = *v.template get_ptr<const typename J::object_t*>();
        if (o.empty()) {
          out_ += "{}";
          return;
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& [k, e] : o) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          appendStringAs(out_, k, html_);
          out_ += indent_ ? ": " : ":";
          value(e, depth + 1);
        }
        newline(depth);
        out_.push_back('}');
        return;
      }
    }
    out_ += "null";
  }

 private:
  template <typename I>
  void integer(I i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
  }

  void newline(int depth) {
    if (!indent_) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  std::string& out_;
  bool indent_;
  bool html_;
};

void appendStringAs(std::string& out, std::string_view s, bool html) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t start = i;
    while (i < n && kClass[static_cast<unsigned char>(p[i])] == 0) ++i;
    if (i > start) out.append(p + start, i - start);
    if (i >= n) break;
    auto c = static_cast<unsigned char>(p[i]);
    if (!html && (c == '<' || c == '>' || c == '&')) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (kClass[c] == 1) {
      appendEscapedByte(out, c);
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = detail::decodeUtf8(s, i, cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(p + i, len);
      i += len;
    }
  }
  out.push_back('"');
}

}  // namespace

void appendString(std::string& out, std::string_view s) { appendStringAs(out, s, true); }

void appendTo(std::string& out, const Value& v) { Writer<Value>(out, false).value(v, 0); }

Value sorted(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    out.get_ref<Value::array_t&>().reserve(v.size());
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  if (!v.is_object()) return v;
  using Member = Value::object_t::value_type;
  std::vector<const Member*> members;
  members.reserve(v.size());
  for (const auto& m : v.get_ref<const Value::object_t&>()) members.push_back(&m);
  std::sort(members.begin(), members.end(),
            [](const Member* a, const Member* b) { return a->first < b->first; });
  Value out = Value::object();
  auto& obj = out.get_ref<Value::object_t&>();
  obj.reserve(members.size());
  // Keys are unique already, so members go in without a lookup.
  for (const Member* m : members) obj.emplace_back(m->first, sorted(m->second));
  return out;
}

std::string encode(const Value& v) {
  std::string out;
  appendTo(out, v);
  return out;
}

std::string encodeIndent(const Value& v) {
  std::string out;
  Writer<Value>(out, true).value(v, 0);
  return out;
}

std::string encodeLine(const Value& v) {
  std::string out;
  appendTo(out, v);
  out.push_back('\n');
  return out;
}

std::string encodeLineLiteral(const Value& v) {
  std::string out;
  Writer<Value>(out, false, false).value(v, 0);
  out.push_back('\n');
  return out;
}

}  // namespace base::json
