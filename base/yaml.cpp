#include "base/yaml.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "base/fs.h"
#include "base/hex.h"
#include "base/json_detail.h"
#include "base/strings.h"
#include "base/yaml_schema.h"

namespace base::yaml {

namespace detail {

namespace {

bool allDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 8 ? (c >= '0' && c <= '7') : base == 10 ? isDigit(c) : isHex(c);
    if (!ok) return false;
  }
  return true;
}

bool isCoreFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
  bool point = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
  }
  // "1." is a float, "." and ".e1" are not.
  if (intDigits == 0 && (!point || fracDigits == 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!allDigits(s.substr(i), 10)) return false;
    return true;
  }
  return i == s.size();
}

// Reads an unsigned magnitude; false when it does not fit int64 (the caller falls back to float).
bool toInt(std::string_view digits, int base, bool neg, int64_t& out) {
  uint64_t u;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (r.ec != std::errc()) return false;
  if (neg) {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    out = static_cast<int64_t>(0 - u);
  } else {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

double bigToFloat(std::string_view digits, int base, bool neg) {
  double d = 0;
  bool overflow;
  if (base == 10 && json::detail::parseFloat(digits, d, overflow)) return neg ? -d : d;
  for (char c : digits) {
    d = d * base + hexDigitValue(c);
  }
  return neg ? -d : d;
}

}  // namespace

Typed resolve(std::string_view s) {
  Typed t;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    t.kind = Kind::Null;
    return t;
  }
  if (s == "true" || s == "True" || s == "TRUE") {
    t.kind = Kind::Bool;
    t.boolean = true;
    return t;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    t.kind = Kind::Bool;
    return t;
  }
  char c0 = s[0];
  bool maybeNumber = isDigit(c0) || c0 == '-' || c0 == '+' || c0 == '.';
  if (!maybeNumber) return t;

  auto integer = [&](std::string_view digits, int base, bool neg) {
    t.kind = Kind::Int;
    if (!toInt(digits, base, neg, t.integer)) {
      t.kind = Kind::Float;
      t.number = bigToFloat(digits, base, neg);
    }
    return t;
  };
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && allDigits(s.substr(2), 8)) {
    return integer(s.substr(2), 8, false);
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && allDigits(s.substr(2), 16)) {
    return integer(s.substr(2), 16, false);
  }
  {
    std::string_view d = s;
    bool neg = false;
    if (d[0] == '-' || d[0] == '+') {
      neg = d[0] == '-';
      d.remove_prefix(1);
    }
    if (allDigits(d, 10)) return integer(d, 10, neg);
    if (d == ".inf" || d == ".Inf" || d == ".INF") {
      t.kind = Kind::Float;
      t.number = neg ? -HUGE_VAL : HUGE_VAL;
      return t;
    }
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    t.kind = Kind::Float;
    t.number = std::numeric_limits<double>::quiet_NaN();
    return t;
  }
  if (isCoreFloat(s)) {
    std::string_view f = s[0] == '+' ? s.substr(1) : s;
    bool overflow;
    double d;
    if (json::detail::parseFloat(f, d, overflow)) {
      t.kind = Kind::Float;
      t.number = d;
    }
  }
  return t;
}

}  // namespace detail

namespace {

// Nodes that aliases may add by expansion; plain nodes are bounded by the text's size.
constexpr size_t kMaxAliasNodes = 100'000;
constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

// Thrown inside the event handler to stop the parser; caught in parse().
struct Stop {
  Error err;
};

[[noreturn]] void stop(int line, std::string msg) {
  throw Stop{errorf(kInvalid, "yaml: line {}: {}", line, msg)};
}

std::string canonicalKey(const Node& n) {
  switch (n.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return n.boolean ? "true" : "false";
    case Kind::Int:
      return std::to_string(n.integer);
    default:
      return n.text;
  }
}

size_t countNodes(const Node& n) {
  size_t c = 1;
  for (const auto& i : n.items) c += countNodes(i);
  for (const auto& e : n.entries) c += countNodes(e.value);
  return c;
}

class Builder : public YAML::EventHandler {
 public:
  Node root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node n;
    at(n, mark);
    finishScalar(std::move(n), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) stop(mark.line + 1, "alias refers to an unfinished anchor");
    countAlias(it->second.second, mark);
    // The copy stands where the alias is.
    Node copy = it->second.first;
    at(copy, mark);
    place(std::move(copy));
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node n;
    at(n, mark);
    n.text = value;
    if (tag == "?") {
      n.plain = true;
      auto t = detail::resolve(value);
      n.kind = t.kind;
      n.boolean = t.boolean;
      n.integer = t.integer;
      n.number = t.number;
    } else {
      n.kind = Kind::String;
      if (tag != "!") {
        n.tag = tag;
        forceType(n, mark);
      }
    }
    finishScalar(std::move(n), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Kind::Sequence, mark, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Kind::Mapping, mark, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    Node* node;
    YAML::anchor_t anchor;
    bool wantKey = true;
    // Key -> line; only mappings past a few entries keep one, small ones are scanned.
    std::unordered_map<std::string, int> keys;
  };

  static void at(Node& n, const YAML::Mark& mark) {
    n.line = mark.line + 1;
    n.column = mark.column + 1;
  }

  void countAlias(size_t n, const YAML::Mark& mark) {
    aliasNodes_ += n;
    if (aliasNodes_ > kMaxAliasNodes) stop(mark.line + 1, "document contains excessive aliasing");
  }

  // A tag from the core set decides the type; the text must fit it.
  void forceType(Node& n, const YAML::Mark& mark) {
    if (n.tag.size() <= kCorePrefix.size() || n.tag.compare(0, kCorePrefix.size(), kCorePrefix))
      return;
    std::string_view want = std::string_view(n.tag).substr(kCorePrefix.size());
    if (want == "str" || want == "binary") return;
    Kind k;
    if (want == "null") {
      k = Kind::Null;
    } else if (want == "bool") {
      k = Kind::Bool;
    } else if (want == "int") {
      k = Kind::Int;
    } else if (want == "float") {
      k = Kind::Float;
    } else {
      return;
    }
    auto t = detail::resolve(n.text);
    if (k == Kind::Float && t.kind == Kind::Int) {
      t.kind = Kind::Float;
      t.number = static_cast<double>(t.integer);
    }
    if (t.kind != k) {
      stop(mark.line + 1, fmt::format("cannot decode {} as a !!{}", quote(n.text), want));
    }
    n.kind = t.kind;
    n.boolean = t.boolean;
    n.integer = t.integer;
    n.number = t.number;
  }

  void finishScalar(Node&& n, YAML::anchor_t anchor) {
    if (anchor != 0) anchors_[anchor] = {n, 1};
    place(std::move(n));
  }

  // Puts a node where the parser is: the root, the next item, a key or a key's value. Returns
  // where it now lives (nullptr for a key, which lives on as text).
  Node* place(Node&& n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Frame& f = stack_.back();
    Node& parent = *f.node;
    if (parent.kind == Kind::Sequence) {
      parent.items.push_back(std::move(n));
      return &parent.items.back();
    }
    if (!f.wantKey) {
      f.wantKey = true;
      parent.entries.back().value = std::move(n);
      return &parent.entries.back().value;
    }
    if (!n.isScalar()) stop(n.line, "mapping key must be a scalar");
    std::string key = canonicalKey(n);
    int earlier = 0;
    if (!f.keys.empty()) {
      auto it = f.keys.find(key);
      if (it != f.keys.end()) earlier = it->second;
    } else {
      for (const auto& e : parent.entries) {
        if (e.key == key) earlier = e.line;
      }
    }
    if (earlier != 0) {
      stop(n.line, fmt::format("mapping key {} already defined at line {}", quote(key), earlier));
    }
    parent.entries.push_back(Entry{key, n.line, n.column, Node{}});
    if (!f.keys.empty()) {
      f.keys.emplace(std::move(key), n.line);
    } else if (parent.entries.size() > 16) {
      for (const auto& e : parent.entries) f.keys.emplace(e.key, e.line);
    }
    f.wantKey = false;
    return nullptr;
  }

  void open(Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
    Node n;
    n.kind = kind;
    at(n, mark);
    if (tag != "?" && tag != "!") n.tag = tag;
    Node* where = place(std::move(n));
    if (where == nullptr) stop(mark.line + 1, "mapping key must be a scalar");
    stack_.push_back(Frame{where, anchor, true, {}});
  }

  void close() {
    Frame& f = stack_.back();
    if (f.anchor != 0) anchors_[f.anchor] = {*f.node, countNodes(*f.node)};
    stack_.pop_back();
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, std::pair<Node, size_t>> anchors_;
  size_t aliasNodes_ = 0;
};

// Swallows the events of a document after the first.
class Ignore : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

Error parserError(const YAML::Exception& e) {
  if (e.mark.is_null()) return errorf(kInvalid, "yaml: {}", e.msg);
  return errorf(kInvalid, "yaml: line {}: {}", e.mark.line + 1, e.msg);
}

json::Value convert(const Node& n) {
  switch (n.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return n.boolean;
    case Kind::Int:
      return n.integer;
    case Kind::Float:
      return n.number;
    case Kind::String:
      return n.text;
    case Kind::Sequence: {
      json::Value a = json::Value::array();
      a.get_ref<json::Value::array_t&>().reserve(n.items.size());
      for (const auto& i : n.items) a.push_back(convert(i));
      return a;
    }
    case Kind::Mapping: {
      json::Value o = json::Value::object();
      auto& obj = o.get_ref<json::Value::object_t&>();
      obj.reserve(n.entries.size());
      // Keys are unique already, so members go in without a lookup.
      for (const auto& e : n.entries) obj.emplace_back(e.key, convert(e.value));
      return o;
    }
  }
  return nullptr;
}

}  // namespace

const Node* Node::find(std::string_view key) const {
  for (const auto& e : entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

Result<Node> parse(std::string_view text, Documents documents) {
  // yaml-cpp reads from a stream only.
  std::istringstream in{std::string(text)};
  Builder b;
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(b)) {
      Node empty;
      empty.line = empty.column = 1;
      return empty;
    }
    Ignore rest;
    if (documents == Documents::kOne && parser.HandleNextDocument(rest)) {
      return fail(Error(kInvalid, "yaml: expected a single document, found several"));
    }
  } catch (const Stop& s) {
    return fail(s.err);
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp gives this one a text that does not say what happened.
    return fail(
        errorf(kInvalid, "yaml: line {}: exceeded max depth of {}", e.mark.line + 1, e.depth()));
  } catch (const YAML::Exception& e) {
    return fail(parserError(e));
  } catch (const std::exception& e) {
    return fail(errorf(kInvalid, "yaml: {}", e.what()));
  }
  return std::move(b.root);
}

Result<Node> readFile(const std::filesystem::path& path) {
  auto read = fs::readFile(path.string());
  if (!read) return fail(read.error());
  const std::string& text = *read;
  auto node = parse(text);
  if (!node) return fail(wrap(node.error(), path.string()));
  return node;
}

json::Value toJSON(const Node& n) { return convert(n); }

Result<json::Value> parseJSON(std::string_view text) {
  auto n = parse(text);
  if (!n) return fail(n.error());
  return convert(*n);
}

}  // namespace base::yaml
