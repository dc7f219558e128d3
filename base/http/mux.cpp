#include "base/http/mux.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "base/strings.h"

namespace base::http {

namespace {

bool identifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool letter = isAlpha(s[i]) || c == '_' || c >= 0x80;
    bool digit = isDigit(s[i]);
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// A segment is decoded when it can be; an undecodable one is matched as written.
std::string decodeSegment(std::string_view s) {
  auto d = unescape(s);
  return d ? std::move(*d) : std::string(s);
}

// Splits "/rest" into its first segment and what follows. "/" alone yields the segment "/",
// which stands for a trailing slash.
std::pair<std::string_view, std::string_view> firstSegment(std::string_view path) {
  if (path == "/") return {"/", ""};
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  return {path.substr(0, i), path.substr(i)};
}

}  // namespace

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Mux::Node {
  std::unordered_map<std::string, std::unique_ptr<Node>, TextHash, std::equal_to<>> literal;
  std::unique_ptr<Node> single;
  std::unique_ptr<Node> multi;
  // Set on the node where a pattern ends.
  bool leaf = false;
  Handler handler;
  std::vector<std::string> quick;
  std::string pattern;
  // Names of the pattern's wildcards in order; "" for the unnamed one of a trailing "/".
  std::vector<std::string> names;

  const Node* matchPath(std::string_view path, std::vector<std::string>& values) const {
    if (path.empty()) return leaf ? this : nullptr;
    auto [seg, rest] = firstSegment(path);
    // Most segments hold no escape and are looked up as they stand.
    std::string decodedText;
    std::string_view decoded = seg;
    if (seg.find('%') != std::string_view::npos) {
      decodedText = decodeSegment(seg);
      decoded = decodedText;
    }
    if (auto it = literal.find(decoded); it != literal.end()) {
      size_t mark = values.size();
      if (const Node* n = it->second->matchPath(rest, values)) return n;
      values.resize(mark);
    }
    // A single wildcard never matches the empty segment of a trailing slash.
    if (single && seg != "/") {
      size_t mark = values.size();
      values.emplace_back(decoded);
      if (const Node* n = single->matchPath(rest, values)) return n;
      values.resize(mark);
    }
    if (multi) {
      if (!multi->names.empty() && !multi->names.back().empty()) {
        values.push_back(decodeSegment(path.substr(1)));
      }
      return multi.get();
    }
    return nullptr;
  }
};

Mux::Mux() : root_(std::make_unique<Node>()) {}
Mux::~Mux() = default;

void Mux::handle(std::string_view pattern, Handler handler, std::vector<std::string> quick) {
  auto bad = [&](std::string_view why) {
    throw std::invalid_argument(fmt::format("pattern {}: {}", quote(pattern), why));
  };
  if (!handler) bad("nil handler");
  if (!pattern.starts_with("/")) bad("a pattern is a path beginning with \"/\"");
  Node* n = root_.get();
  std::vector<std::string> names;
  std::string_view rest = pattern;
  while (!rest.empty()) {
    auto [seg, after] = firstSegment(rest);
    if (seg == "/") {
      // A trailing slash: the whole subtree below.
      if (!n->multi) n->multi = std::make_unique<Node>();
      n = n->multi.get();
      names.emplace_back();
      break;
    }
    if (seg.empty()) bad("empty segment");
    if (seg.front() == '{') {
      if (seg.back() != '}') bad("a wildcard must be a whole segment");
      std::string_view name = seg.substr(1, seg.size() - 2);
      bool rest_ = name.ends_with("...");
      if (rest_) name.remove_suffix(3);
      if (!identifier(name)) bad("bad wildcard name");
      for (const auto& prior : names) {
        if (prior == name) bad("duplicate wildcard name");
      }
      names.emplace_back(name);
      if (rest_) {
        if (!after.empty()) bad("a \"...\" wildcard must be the last segment");
        if (!n->multi) n->multi = std::make_unique<Node>();
        n = n->multi.get();
        break;
      }
      if (!n->single) n->single = std::make_unique<Node>();
      n = n->single.get();
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) bad("braces inside a segment");
      auto& child = n->literal[decodeSegment(seg)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    rest = after;
  }
  if (n->leaf) {
    throw std::invalid_argument(
        fmt::format("pattern {} conflicts with {}", quote(pattern), quote(n->pattern)));
  }
  n->leaf = true;
  n->handler = std::move(handler);
  n->quick = std::move(quick);
  n->pattern = std::string(pattern);
  n->names = std::move(names);
}

Mux::Match Mux::match(std::string_view escapedPath) const {
  Match m;
  std::vector<std::string> values;
  const Node* n = root_->matchPath(escapedPath, values);
  if (!n) return m;
  m.handler = &n->handler;
  m.pattern = n->pattern;
  size_t vi = 0;
  for (const auto& name : n->names) {
    if (name.empty()) continue;
    if (vi < values.size()) m.values.emplace_back(name, std::move(values[vi++]));
  }
  return m;
}

namespace {

// Whether a match stands for the path itself rather than for a subtree below it: a rest
// wildcard reached with nothing left does not count when the path lacks the trailing slash.
bool exactMatch(const std::string& pattern, std::string_view path) {
  bool multi = pattern.ends_with("/") || pattern.ends_with("...}");
  if (!multi) return true;
  if (!path.ends_with("/")) return false;
  // Segments of the pattern equal the slashes of the path when the rest is empty.
  size_t segments = 0, slashes = 0;
  for (char c : pattern) segments += c == '/';
  for (char c : path) slashes += c == '/';
  if (pattern.ends_with("...}")) return segments == slashes;
  return segments == slashes;
}

}  // namespace

void Mux::serveHTTP(ResponseWriter& w, Request& r) const {
  if (r.target() == "*") {
    w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  const std::string& raw = r.rawPath();
  std::string clean = cleanPath(raw);
  auto withQuery = [&](std::string p) {
    if (!r.rawQuery().empty()) p += "?" + r.rawQuery();
    return p;
  };
  if (clean != raw) {
    redirect(w, r, withQuery(clean), 301);
    return;
  }
  Match m = match(clean);
  if (!clean.ends_with("/") && (!m.handler || !exactMatch(m.pattern, clean))) {
    // "/tree" where only "/tree/" is registered: send the client to the subtree.
    Match slash = match(clean + "/");
    if (slash.handler && exactMatch(slash.pattern, clean + "/")) {
      redirect(w, r, withQuery(clean + "/"), 301);
      return;
    }
  }
  if (!m.handler) {
    notFound(w, r);
    return;
  }
  for (auto& [k, v] : m.values) r.setPathValue(k, std::move(v));
  r.setPattern(std::move(m.pattern));
  (*m.handler)(w, r);
}

bool Mux::quick(std::string_view method, std::string_view target) const {
  std::string_view path = target.substr(0, target.find('?'));
  if (!isCleanPath(path)) return false;
  std::vector<std::string> values;
  const Node* n = root_->matchPath(path, values);
  if (!n || n->quick.empty()) return false;
  // As serveHTTP: a path that names a subtree without its slash is redirected there.
  if (!path.ends_with("/") && !exactMatch(n->pattern, path)) {
    std::string slash = std::string(path) + "/";
    std::vector<std::string> more;
    const Node* s = root_->matchPath(slash, more);
    if (s && exactMatch(s->pattern, slash)) return false;
  }
  return std::find(n->quick.begin(), n->quick.end(), method) != n->quick.end();
}

Handler Mux::handler() const {
  return [this](ResponseWriter& w, Request& r) { serveHTTP(w, r); };
}

bool isCleanPath(std::string_view p) {
  if (!p.starts_with('/')) return false;
  // Every segment but a last empty one (a trailing slash) is a name other than "." and "..".
  for (size_t i = 1; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && j != p.size()) return false;
    i = j + 1;
  }
  return true;
}

std::string cleanPath(std::string_view p) {
  if (isCleanPath(p)) return std::string(p);
  if (p.empty()) return "/";
  std::string in;
  if (p.front() != '/') {
    in = "/";
  }
  in.append(p);
  // Lexical cleaning as Go's path.Clean: drop empty and "." segments, let ".." remove one.
  std::vector<std::string_view> parts;
  std::string_view s = in;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view seg = s.substr(i, j - i);
    i = j;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  out.reserve(in.size());
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (in.back() == '/') out.push_back('/');
  return out;
}

}  // namespace base::http
