#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "core/model/model.h"

namespace core::model {

namespace {

// Port fields within fields, or free values within free values, deeper than this are left to
// the tree.
constexpr int kMaxDepth = 64;
// The fewest bytes of text a block is taken to need when room is made for the rest of a graph.
constexpr size_t kLeastBlockText = 256;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the plain case of a block graph document. Every function gives false as soon as the text
// leaves that case, well-formed or not; nothing is reported, as the tree reads the text again.
class Plain {
 public:
  explicit Plain(std::string_view s) : s_(s) {}

  bool graph(BlockGraph& g) {
    space();
    if (at() != '{') return false;
    return members<3>({"id", "root", "blocks"}, [&](int f) {
      if (f == 0) return text(g.ID);
      if (f == 1) return text(g.Root);
      auto& blocks = g.Blocks.emplace();
      return list(blocks, [&](BlockDef& b) {
        const size_t from = pos_;
        if (!blockDef(b)) return false;
        // Room, after the first block, for as many more as the rest of the text would hold of
        // blocks its size: a list grown by doubling writes each block of a large graph to fresh
        // memory three times over. Room past the end is never written.
        if (blocks.size() == 1) {
          const size_t each = std::max<size_t>(pos_ - from, kLeastBlockText);
          blocks.reserve(1 + (s_.size() - pos_) / each);
        }
        return true;
      });
    });
  }

  size_t end() const { return pos_; }

 private:
  char at() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void space() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  // Takes `c` after white space.
  bool take(char c) {
    space();
    if (at() != c) return false;
    ++pos_;
    return true;
  }
  // Takes a null after white space; false, and nothing taken, for any other value.
  bool null() {
    space();
    if (s_.substr(pos_, 4) != "null") return false;
    pos_ += 4;
    return true;
  }

  // An object whose every key is one of `fields` exactly, each at most once; fn(field) reads a
  // member's value that is not null. A null member is absent, as for the tree.
  template <size_t N, typename F>
  bool members(const std::array<std::string_view, N>& fields, F&& fn) {
    static_assert(N <= 32);
    if (!take('{')) return false;
    if (++depth_ > kMaxDepth) return false;
    uint32_t seen = 0;
    space();
    if (at() == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    for (;;) {
      space();
      key_.clear();
      if (at() != '"' || !string(key_)) return false;
      int field = -1;
      for (size_t i = 0; i < N; ++i) {
        if (fields[i] == key_) {
          field = static_cast<int>(i);
          break;
        }
      }
      // A key that names a field only without regard to case, names none, or comes again.
      if (field < 0 || (seen & (1u << field)) != 0) return false;
      seen |= 1u << field;
      if (!take(':')) return false;
      if (!null() && !fn(field)) return false;
      space();
      if (at() == ',') {
        ++pos_;
        continue;
      }
      if (at() != '}') return false;
      ++pos_;
      --depth_;
      return true;
    }
  }

  // A list; a null item is left as its default.
  template <typename T, typename F>
  bool list(std::vector<T>& out, F&& fn) {
    if (!take('[')) return false;
    if (++depth_ > kMaxDepth) return false;
    out.clear();
    space();
    if (at() == ']') {
      ++pos_;
      --depth_;
      return true;
    }
    for (;;) {
      T& item = out.emplace_back();
      if (!null() && !fn(item)) return false;
      space();
      if (at() == ',') {
        ++pos_;
        continue;
      }
      if (at() != ']') return false;
      ++pos_;
      --depth_;
      return true;
    }
  }

  // A block's short list, read into a spare list and then moved into one of its own size: a
  // growing list would leave two smaller ones behind for each block of a large graph.
  template <typename T, typename F>
  bool shortList(std::vector<T>& out, F&& fn) {
    auto& spares = std::get<std::vector<std::vector<T>>>(spares_);
    std::vector<T> items;
    if (!spares.empty()) {
      items = std::move(spares.back());
      spares.pop_back();
    }
    const bool ok = list(items, fn);
    if (ok) {
      out.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
    items.clear();
    spares.push_back(std::move(items));
    return ok;
  }

  bool text(std::string& out) {
    space();
    if (at() != '"') return false;
    out.clear();
    return string(out);
  }

  // The string at pos_ (its opening quote), appended to `out`, as the strict parser reads it:
  // text that is not UTF-8 and escaped halves of surrogate pairs are left to the tree.
  bool string(std::string& out) {
    ++pos_;
    const char* p = s_.data();
    const size_t n = s_.size();
    for (;;) {
      size_t start = pos_;
      while (pos_ < n) {
        auto c = static_cast<unsigned char>(p[pos_]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++pos_;
      }
      out.append(p + start, pos_ - start);
      if (pos_ >= n) return false;
      auto c = static_cast<unsigned char>(p[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        char32_t cp;
        size_t len = base::decodeUtf8(s_, pos_, cp);
        if (len == 0) return false;
        out.append(p + pos_, len);
        pos_ += len;
        continue;
      }
      if (++pos_ >= n) return false;
      switch (p[pos_++]) {
        case '"':
          out.push_back('"');
          continue;
        case '\\':
          out.push_back('\\');
          continue;
        case '/':
          out.push_back('/');
          continue;
        case 'b':
          out.push_back('\b');
          continue;
        case 'f':
          out.push_back('\f');
          continue;
        case 'n':
          out.push_back('\n');
          continue;
        case 'r':
          out.push_back('\r');
          continue;
        case 't':
          out.push_back('\t');
          continue;
        case 'u':
          break;
        default:
          return false;
      }
      int v = hex4();
      if (v < 0) return false;
      char32_t cp = static_cast<char32_t>(v);
      if (cp >= 0xDC00 && cp < 0xE000) return false;
      if (cp >= 0xD800 && cp < 0xDC00) {
        if (at() != '\\' || pos_ + 1 >= n || p[pos_ + 1] != 'u') return false;
        pos_ += 2;
        int lo = hex4();
        if (lo < 0xDC00 || lo >= 0xE000) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
      }
      base::appendUtf8(out, cp);
    }
  }

  // Four hex digits at pos_, taken; -1 when they are not there.
  int hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = hexValue(s_[pos_ + k]);
      if (d < 0) return -1;
      v = v << 4 | d;
    }
    pos_ += 4;
    return v;
  }

  // A number as the tree holds it and then gives it as a double: an integer that fits 64 bits
  // converted from that integer, anything else read as a double; a value out of a double's range
  // is left to the tree.
  bool number(double& out) {
    space();
    const size_t start = pos_;
    const size_t n = s_.size();
    if (at() == '-') ++pos_;
    if (at() == '0') {
      ++pos_;
    } else if (isDigit(at())) {
      while (pos_ < n && isDigit(s_[pos_])) ++pos_;
    } else {
      return false;
    }
    bool integral = true;
    if (at() == '.') {
      integral = false;
      ++pos_;
      if (!isDigit(at())) return false;
      while (pos_ < n && isDigit(s_[pos_])) ++pos_;
    }
    if (at() == 'e' || at() == 'E') {
      integral = false;
      ++pos_;
      if (at() == '+' || at() == '-') ++pos_;
      if (!isDigit(at())) return false;
      while (pos_ < n && isDigit(s_[pos_])) ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (integral) {
      int64_t i;
      if (std::from_chars(first, last, i).ec == std::errc()) {
        out = static_cast<double>(i);
        return true;
      }
      uint64_t u;
      if (*first != '-' && std::from_chars(first, last, u).ec == std::errc()) {
        out = static_cast<double>(u);
        return true;
      }
    }
    auto r = std::from_chars(first, last, out, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == last;
  }

  bool boolean(bool& out) {
    space();
    if (s_.substr(pos_, 4) == "true") {
      pos_ += 4;
      out = true;
      return true;
    }
    if (s_.substr(pos_, 5) == "false") {
      pos_ += 5;
      out = false;
      return true;
    }
    return false;
  }

  // Any well-formed value, passed over; strings are read as string() reads them.
  bool skip() {
    space();
    char c = at();
    if (c == '"') {
      scratch_.clear();
      return string(scratch_);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      if (++depth_ > kMaxDepth) return false;
      space();
      if (at() == close) {
        ++pos_;
        --depth_;
        return true;
      }
      for (;;) {
        if (c == '{') {
          space();
          scratch_.clear();
          if (at() != '"' || !string(scratch_) || !take(':')) return false;
        }
        if (!skip()) return false;
        space();
        if (at() == ',') {
          ++pos_;
          continue;
        }
        if (at() != close) return false;
        ++pos_;
        --depth_;
        return true;
      }
    }
    double d;
    bool b;
    return null() || boolean(b) || number(d);
  }

  // A free-value object, taken as the tree takes it: its own text parsed, then as the model
  // holds free values.
  bool freeObject(base::json::Value& out) {
    space();
    if (at() != '{') return false;
    const size_t start = pos_;
    if (!skip()) return false;
    auto v = base::json::parseText(s_.substr(start, pos_ - start));
    if (!v) return false;
    out = freeValue(*v);
    return true;
  }

  bool port(Port& p) {
    return members<5>({"name", "type", "required", "description", "fields"}, [&](int f) {
      switch (f) {
        case 0:
          return text(p.Name);
        case 1:
          return text(p.Type);
        case 2:
          return boolean(p.Required);
        case 3:
          return text(p.Description);
        default:
          return ports(p.Fields);
      }
    });
  }

  bool ports(std::vector<Port>& out) {
    return shortList(out, [&](Port& p) { return port(p); });
  }

  bool cost(CostSurface& c) {
    return members<5>({"model", "currency", "fixed", "metered", "notes"}, [&](int f) {
      switch (f) {
        case 0:
          return text(c.Model);
        case 1:
          return text(c.Currency);
        case 2: {
          FixedCost& fixed = c.Fixed.emplace();
          return members<1>({"amount"}, [&](int) { return number(fixed.Amount); });
        }
        case 3: {
          MeteredCost& m = c.Metered.emplace();
          return members<3>({"unit", "unitPrice", "includedUnits"}, [&](int g) {
            if (g == 0) return text(m.Unit);
            return number(g == 1 ? m.UnitPrice : m.IncludedUnits);
          });
        }
        default:
          return text(c.Notes);
      }
    });
  }

  bool testCase(TestCase& t) {
    return members<3>({"name", "in", "expect"}, [&](int f) {
      if (f == 0) return text(t.Name);
      return freeObject(f == 1 ? t.In.emplace() : t.Expect.emplace());
    });
  }

  bool capability(Capability& c) {
    return members<3>({"effect", "scope", "notes"}, [&](int f) {
      return text(f == 0 ? c.Effect : f == 1 ? c.Scope : c.Notes);
    });
  }

  bool ref(BlockRef& r) {
    return members<3>({"kind", "to", "as"}, [&](int f) {
      return text(f == 0 ? r.Kind : f == 1 ? r.To : r.As);
    });
  }

  bool blockDef(BlockDef& b) {
    return members<16>(
        {"id", "name", "version", "category", "kind", "side", "inputs", "outputs", "refs", "cost",
         "metadata", "tests", "language", "entrypoint", "capabilities", "hash"},
        [&](int f) {
          switch (f) {
            case 0:
              return text(b.ID);
            case 1:
              return text(b.Name);
            case 2:
              return text(b.Version);
            case 3:
              return text(b.Category);
            case 4:
              return text(b.Kind);
            case 5:
              return text(b.Side);
            case 6:
              return ports(b.Inputs.emplace());
            case 7:
              return ports(b.Outputs.emplace());
            case 8:
              return shortList(b.Refs.emplace(), [&](BlockRef& r) { return ref(r); });
            case 9:
              return cost(b.Cost);
            case 10:
              return freeObject(b.Metadata);
            case 11:
              return shortList(b.Tests, [&](TestCase& t) { return testCase(t); });
            case 12:
              return text(b.Language);
            case 13:
              return text(b.Entrypoint);
            case 14:
              return shortList(b.Capabilities, [&](Capability& c) { return capability(c); });
            default:
              return text(b.Hash);
          }
        });
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string key_;
  std::string scratch_;
  // Lists to read short lists into, one for each level a list of that kind is read at.
  std::tuple<std::vector<std::vector<Port>>, std::vector<std::vector<BlockRef>>,
             std::vector<std::vector<TestCase>>, std::vector<std::vector<Capability>>>
      spares_;
};

}  // namespace

std::optional<BlockGraph> readPlainBlockGraph(std::string_view json, size_t& end) {
  BlockGraph g;
  Plain p(json);
  if (!p.graph(g)) return std::nullopt;
  end = p.end();
  return g;
}

}  // namespace core::model
