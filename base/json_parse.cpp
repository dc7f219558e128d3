#include <charconv>
#include <functional>
#include <memory>
#include <unordered_map>

#include "base/fs.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/json_detail.h"
#include "base/json_first.h"
#include "base/strings.h"

namespace base::json {

namespace {

// As deep as peers accept; the parser keeps its own stack, so this bounds memory, not recursion.
constexpr size_t kMaxDepth = 10000;
// Objects up to this size look keys up by scanning; larger ones keep a hash index.
constexpr size_t kScanLimit = 16;

// The offending byte as the messages show it: 'x', '\n', '\x01'.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  // A lone byte above 0x7f stands for the code point of the same number.
  detail::appendUtf8(s, c);
  std::string q = base::quote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

struct Frame {
  Value* node;
  bool object;
  // Hash of key -> member position; built once an object outgrows kScanLimit.
  std::unique_ptr<std::unordered_multimap<size_t, size_t>> index;
};

class Parser {
 public:
  explicit Parser(std::string_view s, bool strictText = false) : s_(s), strictText_(strictText) {}

  bool run(Value& out) {
    skipSpace();
    if (!parseTree(out)) return false;
    skipSpace();
    if (pos_ < s_.size()) return invalid("after top-level value");
    return true;
  }

  // The first value only; `end` is the offset just past it.
  bool runFirst(Value& out, size_t& end) {
    skipSpace();
    if (!parseTree(out)) return false;
    end = pos_;
    return true;
  }

  const std::string& message() const { return msg_; }
  size_t offset() const { return off_; }
  // The failure was text that is not UTF-8, under strictText.
  bool badText() const { return badText_; }

 private:
  bool fail(std::string msg, size_t off) {
    msg_ = std::move(msg);
    off_ = off;
    return false;
  }
  bool invalid(std::string_view context) {
    if (pos_ >= s_.size()) return eof();
    return fail("invalid character " + quoteChar(static_cast<unsigned char>(s_[pos_])) + " " +
                    std::string(context),
                pos_);
  }
  bool eof() { return fail("unexpected end of JSON input", s_.size()); }
  bool notText(size_t at) {
    badText_ = true;
    return fail("invalid UTF-8 in string", at);
  }

  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Iterative over containers: a deep document costs heap, never stack.
  bool parseTree(Value& root) {
    std::vector<Frame> stack;
    Value* target = &root;
    for (;;) {
      // A value goes into *target.
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return fail("exceeded max depth", pos_);
        ++pos_;
        bool obj = c == '{';
        *target = obj ? Value::object() : Value::array();
        stack.push_back(Frame{target, obj, nullptr});
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == (obj ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
        } else {
          target = obj ? member(stack.back()) : element(stack.back());
          if (target == nullptr) return false;
          continue;
        }
      } else if (!scalar(*target)) {
        return false;
      }
      // The value is complete: close containers until one wants another element.
      for (;;) {
        if (stack.empty()) return true;
        Frame& f = stack.back();
        skipSpace();
        if (pos_ >= s_.size()) return eof();
        char d = s_[pos_];
        if (d == ',') {
          ++pos_;
          target = f.object ? member(f) : element(f);
          if (target == nullptr) return false;
          break;
        }
        if (d == (f.object ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
          continue;
        }
        return invalid(f.object ? "after object key:value pair" : "after array element");
      }
    }
  }

  Value* element(Frame& f) {
    auto& a = f.node->get_ref<Value::array_t&>();
    return &a.emplace_back();
  }

  // Reads `"key":` and returns the slot for its value; a repeated key reuses its first slot.
  Value* member(Frame& f) {
    skipSpace();
    if (pos_ >= s_.size()) return eof(), nullptr;
    if (s_[pos_] != '"') return invalid("looking for beginning of object key string"), nullptr;
    std::string key;
    if (!string(key)) return nullptr;
    skipSpace();
    if (pos_ >= s_.size()) return eof(), nullptr;
    if (s_[pos_] != ':') return invalid("after object key"), nullptr;
    ++pos_;

    auto& obj = f.node->get_ref<Value::object_t&>();
    size_t h = 0;
    if (f.index) {
      h = std::hash<std::string_view>{}(key);
      auto [lo, hi] = f.index->equal_range(h);
      for (auto it = lo; it != hi; ++it) {
        auto& slot = (obj.begin() + static_cast<long>(it->second))->second;
        if ((obj.begin() + static_cast<long>(it->second))->first == key) return &(slot = Value());
      }
    } else {
      for (auto& [k, v] : obj) {
        if (k == key) return &(v = Value());
      }
    }
    obj.emplace_back(std::move(key), Value());
    size_t n = obj.size();
    if (f.index) {
      f.index->emplace(h, n - 1);
    } else if (n > kScanLimit) {
      f.index = std::make_unique<std::unordered_multimap<size_t, size_t>>();
      f.index->reserve(n * 2);
      for (size_t i = 0; i < n; ++i) {
        f.index->emplace(std::hash<std::string_view>{}((obj.begin() + static_cast<long>(i))->first),
                         i);
      }
    }
    return &obj.back().second;
  }

  bool scalar(Value& out) {
    char c = s_[pos_];
    switch (c) {
      case '"': {
        std::string str;
        if (!string(str)) return false;
        out = std::move(str);
        return true;
      }
      case 't':
        return literal("true") && (out = true, true);
      case 'f':
        return literal("false") && (out = false, true);
      case 'n':
        return literal("null") && (out = nullptr, true);
      default:
        if (c == '-' || isDigit(c)) return number(out);
        return invalid("looking for beginning of value");
    }
  }

  bool literal(std::string_view word) {
    for (size_t k = 1; k < word.size(); ++k) {
      size_t p = pos_ + k;
      if (p >= s_.size()) return eof();
      if (s_[p] != word[k]) {
        pos_ = p;
        return invalid("in literal " + std::string(word) + " (expecting '" +
                       std::string(1, word[k]) + "')");
      }
    }
    pos_ += word.size();
    return true;
  }

  bool number(Value& out) {
    size_t start = pos_;
    size_t n = s_.size();
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= n) return eof();
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(s_[pos_])) {
      while (pos_ < n && isDigit(s_[pos_])) ++pos_;
    } else {
      return invalid("in numeric literal");
    }
    bool integral = true;
    if (pos_ < n && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (pos_ >= n) return eof();
      if (!isDigit(s_[pos_])) return invalid("after decimal point in numeric literal");
      while (pos_ < n && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < n && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= n) return eof();
      if (!isDigit(s_[pos_])) return invalid("in exponent of numeric literal");
      while (pos_ < n && isDigit(s_[pos_])) ++pos_;
    }
    std::string_view lit = s_.substr(start, pos_ - start);
    const char* first = lit.data();
    const char* last = lit.data() + lit.size();
    if (integral) {
      int64_t i;
      if (std::from_chars(first, last, i).ec == std::errc()) {
        out = i;
        return true;
      }
      uint64_t u;
      if (lit[0] != '-' && std::from_chars(first, last, u).ec == std::errc()) {
        out = u;
        return true;
      }
    }
    double d;
    bool overflow;
    detail::parseFloat(lit, d, overflow);
    if (overflow) {
      return fail(
          "json: cannot unmarshal number " + std::string(lit) + " into value of type float64",
          start);
    }
    out = d;
    return true;
  }

  int hex4(size_t p) {
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = hexDigitValue(s_[p + k]);
      if (d < 0) return -1;
      v = v << 4 | d;
    }
    return v;
  }

  // Reads the escape at pos_ (just after "\u"); pos_ ends after its four digits.
  bool unicodeEscape(int& v) {
    for (size_t k = 0; k < 4; ++k) {
      if (pos_ + k >= s_.size()) return eof();
      char c = s_[pos_ + k];
      if (!isHex(c)) {
        pos_ += k;
        return invalid("in \\u hexadecimal character escape");
      }
    }
    v = hex4(pos_);
    pos_ += 4;
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    size_t n = s_.size();
    const char* p = s_.data();
    for (;;) {
      size_t start = pos_;
      while (pos_ < n) {
        auto c = static_cast<unsigned char>(p[pos_]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++pos_;
      }
      out.append(p + start, pos_ - start);
      if (pos_ >= n) return eof();
      auto c = static_cast<unsigned char>(p[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return invalid("in string literal");
      if (c >= 0x80) {
        char32_t cp;
        size_t len = detail::decodeUtf8(s_, pos_, cp);
        if (len == 0) {
          if (strictText_) return notText(pos_);
          out += "\xEF\xBF\xBD";
          ++pos_;
        } else {
          out.append(p + pos_, len);
          pos_ += len;
        }
        continue;
      }
      // Backslash.
      ++pos_;
      if (pos_ >= n) return eof();
      char e = p[pos_];
      char simple = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          simple = e;
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          return invalid("in string escape code");
      }
      if (simple != 0) {
        out.push_back(simple);
        ++pos_;
        continue;
      }
      ++pos_;
      int v = 0;
      if (!unicodeEscape(v)) return false;
      char32_t cp = static_cast<char32_t>(v);
      if (cp >= 0xD800 && cp < 0xDC00) {
        // A high surrogate counts only with a low one right after it.
        if (pos_ + 6 <= n && p[pos_] == '\\' && p[pos_ + 1] == 'u') {
          int lo = hex4(pos_ + 2);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
            pos_ += 6;
          } else {
            cp = 0xFFFD;
          }
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        cp = 0xFFFD;
      }
      // An escaped half of a surrogate pair names no character.
      if (cp == 0xFFFD && v != 0xFFFD && strictText_) return notText(pos_ - 6);
      detail::appendUtf8(out, cp);
    }
  }

  std::string_view s_;
  bool strictText_ = false;
  size_t pos_ = 0;
  std::string msg_;
  size_t off_ = 0;
  bool badText_ = false;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  Parser p(text);
  Value v;
  if (!p.run(v)) return fail(Error(kInvalid, p.message()));
  return v;
}

Result<Value> parseText(std::string_view text) {
  Parser p(text, true);
  Value v;
  if (!p.run(v)) return fail(Error(p.badText() ? kNotText : kInvalid, p.message()));
  return v;
}

Result<Value> parseFirst(std::string_view text, size_t& end) {
  Parser p(text);
  Value v;
  if (!p.runFirst(v, end)) return fail(Error(kInvalid, p.message()));
  return v;
}

Result<Value> readFile(const std::filesystem::path& path) {
  auto read = fs::readFile(path.string());
  if (!read) return fail(read.error());
  const std::string& text = *read;

  Parser p(text);
  Value v;
  if (!p.run(v)) {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < p.offset() && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return fail(
        errorf(kInvalid, "{}: line {}, column {}: {}", path.string(), line, col, p.message()));
  }
  return v;
}

}  // namespace base::json
