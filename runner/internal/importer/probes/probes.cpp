#include "runner/internal/importer/probes/probes.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/strings.h"
#include "base/url.h"
#include "runner/internal/importer/skeleton.h"
#include "runner/internal/langs/langs.h"

namespace runner::importer::probes {
namespace {

namespace json = base::json;

using namespace std::chrono_literals;

constexpr int kSymbolAttempts = 3;
constexpr auto kSymbolPause = 400ms;

Node templateNode(std::string_view level) {
  Node n;
  n.level = std::string(level);
  n.status = std::string(kUnmapped);
  n.why = "not expanded";
  return n;
}

// The file of a root-relative path, refused when the path would lead out of the root: map.json
// may have been edited by hand.
base::Result<std::string> beneath(const std::string& root, const std::string& path) {
  std::string joined = base::fs::join(root, path);
  if (!base::fs::isInside(root, joined)) {
    return base::fail(base::inputErr(fmt::format("{} leaves the root", base::quote(path))));
  }
  return joined;
}

}  // namespace

std::string fileURI(const std::string& root, const std::string& path) {
  return "file://" + base::http::pathEscape(base::fs::join(root, path));
}

std::string filePath(std::string_view uri) {
  auto u = base::parseURI(uri);
  if (!u || u->scheme() != "file") return "";
  return u->path();
}

std::string languageID(std::string_view path) {
  std::string_view last =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = base::lowerASCII(last.substr(dot + 1));
  if (ext == "go") return "go";
  if (ext == "py") return "python";
  if (ext == "ts") return "typescript";
  if (ext == "tsx") return "typescriptreact";
  if (ext == "js" || ext == "mjs" || ext == "cjs") return "javascript";
  if (ext == "jsx") return "javascriptreact";
  return "";
}

std::string pythonModule(std::string_view path) {
  size_t from = std::string_view::npos;
  for (std::string_view anchor : {"/stdlib/", "/site-packages/", "/dist-packages/"}) {
    auto at = path.rfind(anchor);
    if (at != std::string_view::npos &&
        (from == std::string_view::npos || at + anchor.size() > from)) {
      from = at + anchor.size();
    }
  }
  std::string_view rest;
  if (from != std::string_view::npos) {
    rest = path.substr(from);
  } else if (auto stubs = path.rfind("/stubs/"); stubs != std::string_view::npos) {
    // Third-party stubs: stubs/<distribution>/<module path>.
    rest = path.substr(stubs + 7);
    rest = rest.find('/') == std::string_view::npos ? "" : rest.substr(rest.find('/') + 1);
  } else {
    rest = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  }
  for (std::string_view ext : {".pyi", ".py"}) {
    if (rest.ends_with(ext)) {
      rest.remove_suffix(ext.size());
      break;
    }
  }
  if (rest == "__init__") return "";
  if (rest.ends_with("/__init__")) rest.remove_suffix(9);
  std::string out(rest);
  std::replace(out.begin(), out.end(), '/', '.');
  return out;
}

std::string moduleOf(std::string_view path, std::string_view detail) {
  // pyright: "(subprocess.pyi) · Standard library", the file's name alone; the module is read
  // from the path.
  if (detail.starts_with('(') && detail.find(')') != std::string_view::npos) {
    if (std::string m = pythonModule(path); !m.empty()) return m;
  }
  if (auto bullet = detail.find("•"); bullet != std::string_view::npos) {
    std::string before = base::trim(detail.substr(0, bullet));
    if (!before.empty()) return before;
  } else if (std::string whole = base::trim(detail); !whole.empty()) {
    return whole;
  }
  constexpr std::string_view kModules = "node_modules/";
  auto at = path.rfind(kModules);
  if (at == std::string_view::npos) return "";
  std::string_view rest = path.substr(at + kModules.size());
  auto slash = rest.find('/');
  std::string_view first = rest.substr(0, slash);
  if (first.starts_with('@') && slash != std::string_view::npos) {
    std::string_view second = rest.substr(slash + 1);
    second = second.substr(0, second.find('/'));
    if (!second.empty()) return std::string(first) + "/" + std::string(second);
  }
  return std::string(first);
}

callTarget classify(const std::string& root, const std::string& name, int64_t,
                    const std::string& detail, const std::string& uri) {
  callTarget t;
  t.Name = name;
  std::string path = filePath(uri);
  if (path.empty()) {
    t.Unresolved = true;
    return t;
  }
  if (base::fs::isInside(root, path)) {
    if (auto rel = base::fs::rel(root, path); rel && !IsDependencyPath(*rel)) {
      t.File = *rel;
      return t;
    }
  }
  t.External = true;
  t.Module = moduleOf(path, detail);
  return t;
}

base::Result<std::string> readText(const std::string& path) { return base::fs::readFile(path); }

std::string qualify(std::string_view module, std::string_view name) {
  if (!module.empty() && !name.empty()) return std::string(module) + "." + std::string(name);
  return std::string(module.empty() ? name : module);
}

void appendUnique(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

namespace {

bool wordStart(char c) { return base::isAlpha(c) || c == '_' || c == '$' || (c & 0x80) != 0; }
bool wordPart(char c) { return wordStart(c) || base::isDigit(c); }

// Words that take parentheses without being calls.
bool notACallee(std::string_view word, bool py) {
  static const std::set<std::string_view, std::less<>> ts = {
      "if",     "for",        "while", "switch", "catch",  "function", "return",
      "typeof", "await",      "yield", "void",   "delete", "super",    "in",
      "of",     "instanceof", "do",    "else",   "case",   "throw",    "async"};
  static const std::set<std::string_view, std::less<>> python = {
      "if",     "elif",  "while",  "for",   "return", "and",   "or",    "not",
      "in",     "is",    "lambda", "with",  "assert", "yield", "await", "del",
      "except", "raise", "else",   "async", "from",   "import"};
  return (py ? python : ts).contains(word);
}

// The word right before a name that makes the name a declaration or a construction.
bool declares(std::string_view word, bool py) {
  return py ? word == "def" || word == "class"
            : word == "function" || word == "new" || word == "class";
}

struct Position {
  int64_t line = 0;
  int64_t ch = 0;
  auto operator<=>(const Position&) const = default;
};

Position positionAt(const json::Value& v) {
  return {json::i64At(v, "line"), json::i64At(v, "character")};
}

}  // namespace

std::vector<callSite> callSites(std::string_view text, std::string_view lang) {
  const bool py = lang == "python";
  std::vector<callSite> out;
  size_t i = 0;
  int64_t line = 0, col = 0;  // col in UTF-16 units, as the protocol counts
  auto step = [&] {
    unsigned char c = static_cast<unsigned char>(text[i++]);
    if (c == '\n') {
      ++line;
      col = 0;
    } else if ((c & 0xC0) != 0x80) {
      col += c >= 0xF0 ? 2 : 1;
    }
  };
  auto at = [&](std::string_view s) { return text.substr(i).starts_with(s); };
  auto skipTo = [&](std::string_view end) {
    while (i < text.size() && !at(end)) step();
    for (size_t k = 0; k < end.size() && i < text.size(); ++k) step();
  };
  std::string chain;   // the dotted name being read
  std::string before;  // the single word read before it
  callSite last;
  bool dotted = false;  // a "." ended the chain so far
  auto reset = [&] {
    chain.clear();
    before.clear();
    dotted = false;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      step();
    } else if ((py && c == '#') || (!py && at("//"))) {
      skipTo("\n");
      reset();
    } else if (!py && at("/*")) {
      skipTo("*/");
      reset();
    } else if (c == '"' || c == '\'' || (!py && c == '`')) {
      std::string close(py && at(std::string(3, c)) ? 3 : 1, c);
      for (size_t k = 0; k < close.size(); ++k) step();
      while (i < text.size() && !at(close)) {
        if (text[i] == '\\' && i + 1 < text.size()) step();
        if (close.size() == 1 && c != '`' && text[i] == '\n') break;
        step();
      }
      for (size_t k = 0; k < close.size() && i < text.size(); ++k) step();
      reset();
    } else if (wordStart(c)) {
      int64_t l = line, ch = col;
      size_t from = i;
      while (i < text.size() && wordPart(text[i])) step();
      std::string word(text.substr(from, i - from));
      if (dotted && !chain.empty()) {
        chain += "." + word;
      } else {
        before = chain.find('.') == std::string::npos ? chain : "";
        chain = std::move(word);
      }
      last = {chain, l, ch};
      dotted = false;
    } else if (base::isDigit(c)) {
      while (i < text.size() && wordPart(text[i])) step();
      reset();
    } else if (c == '.' || (!py && at("?."))) {
      if (c == '?') step();
      step();
      if (chain.empty()) reset();
      dotted = !chain.empty();
    } else if (c == '(') {
      if (!chain.empty() && !dotted && !notACallee(chain, py) && !declares(before, py)) {
        last.Callee = chain;
        out.push_back(last);
      }
      step();
      reset();
    } else {
      step();
      reset();
    }
  }
  return out;
}

std::vector<callTarget> liveSource::unanswered(const base::Context& ctx, const std::string& uri,
                                               const std::string& path, int64_t line,
                                               int64_t character, const json::Value& item,
                                               const json::Value& calls) {
  // gopls answers for every call of typed Go code; its builtins and conversions only look like
  // calls.
  std::string lang = LangForPath(path);
  if (lang != "ts" && lang != "python") return {};
  std::string text;
  {
    std::lock_guard l(mu_);
    if (auto it = opened_.find(uri); it != opened_.end()) text = it->second;
  }
  // The body: the range of the document symbol named at the position (pyright's items span only
  // the name), else the item's.
  Position self{line, character};
  json::Value range = json::objectAt(item, "range");
  json::Value syms = json::Value::array();
  if (rpc_->Call(ctx, "textDocument/documentSymbol", {{"textDocument", {{"uri", uri}}}}, &syms) &&
      syms.is_array()) {
    for (const auto& s : syms) {
      if (positionAt(json::objectAt(json::objectAt(s, "selectionRange"), "start")) == self) {
        range = json::objectAt(s, "range");
        break;
      }
    }
  }
  Position from = positionAt(json::objectAt(range, "start"));
  Position to = positionAt(json::objectAt(range, "end"));
  std::vector<std::pair<Position, Position>> answered;
  for (const auto& c : calls) {
    for (const auto& r : json::arrayAt(c, "fromRanges")) {
      answered.emplace_back(positionAt(json::objectAt(r, "start")),
                            positionAt(json::objectAt(r, "end")));
    }
  }
  std::vector<callTarget> out;
  for (const auto& site : callSites(text, lang)) {
    Position p{site.Line, site.Char};
    if (p < from || !(p < to) || p == self) continue;
    bool covered = std::any_of(answered.begin(), answered.end(),
                               [&](const auto& r) { return r.first <= p && p < r.second; });
    if (covered) continue;
    callTarget t;
    t.Name = site.Callee;
    t.Unresolved = true;
    out.push_back(std::move(t));
  }
  return out;
}

base::Result<std::string> liveSource::open(const std::string& root, const std::string& path) {
  std::string uri = fileURI(root, path);
  {
    std::lock_guard l(mu_);
    if (opened_.contains(uri)) return uri;
  }
  auto file = beneath(root, path);
  if (!file) return base::fail(file.error());
  auto text = read_(*file);
  if (!text) return base::fail(text.error());
  if (auto st = rpc_->DidOpen(uri, languageID(path), *text); !st) return base::fail(st.error());
  std::lock_guard l(mu_);
  opened_.emplace(uri, std::move(*text));
  return uri;
}

base::Result<std::vector<symbol>> liveSource::DocumentSymbols(const base::Context& ctx,
                                                              const std::string& root,
                                                              const std::string& path) {
  auto uri = open(root, path);
  if (!uri) return base::fail(uri.error());
  base::json::Value params = {{"textDocument", {{"uri", *uri}}}};
  for (int attempt = 1;; ++attempt) {
    base::json::Value got = base::json::Value::array();
    if (auto st = rpc_->Call(ctx, "textDocument/documentSymbol", params, &got); !st) {
      return base::fail(st.error());
    }
    if (!got.is_array()) {
      return base::fail(base::Error("textDocument/documentSymbol: the answer is not a list"));
    }
    // A server still indexing answers an empty list at first.
    if (!got.empty() || attempt == kSymbolAttempts) {
      std::vector<symbol> out;
      for (const auto& s : got) {
        if (!s.is_object()) continue;
        int64_t kind = json::i64At(s, "kind");
        if (kind != 6 && kind != 9 && kind != 12) continue;
        symbol sym{json::strAt(s, "name"), kind, 0, 0};
        const json::Value& start = json::objectAt(json::objectAt(s, "selectionRange"), "start");
        sym.Line = json::i64At(start, "line");
        sym.Char = json::i64At(start, "character");
        out.push_back(std::move(sym));
      }
      return out;
    }
    if (ctx.waitFor(kSymbolPause)) return base::fail(ctx.err());
  }
}

base::Result<std::vector<callTarget>> liveSource::OutgoingCalls(const base::Context& ctx,
                                                                const std::string& root,
                                                                const std::string& path,
                                                                const std::string& /*name*/,
                                                                int64_t line, int64_t character) {
  auto uri = open(root, path);
  if (!uri) return base::fail(uri.error());
  base::json::Value params = {{"textDocument", {{"uri", *uri}}},
                              {"position", {{"line", line}, {"character", character}}}};
  base::json::Value items = base::json::Value::array();
  if (auto st = rpc_->Call(ctx, "textDocument/prepareCallHierarchy", params, &items); !st) {
    return base::fail(st.error());
  }
  if (!items.is_array()) {
    return base::fail(base::Error("textDocument/prepareCallHierarchy: the answer is not a list"));
  }
  base::json::Value calls = base::json::Value::array();
  if (!items.empty()) {
    if (auto st = rpc_->Call(ctx, "callHierarchy/outgoingCalls", {{"item", items[0]}}, &calls);
        !st) {
      return base::fail(st.error());
    }
    if (calls.is_null()) calls = base::json::Value::array();
    if (!calls.is_array()) {
      return base::fail(base::Error("callHierarchy/outgoingCalls: the answer is not a list"));
    }
  }
  std::vector<callTarget> out;
  // Nothing to ask about: the server does not know the symbol.
  if (items.empty()) {
    callTarget t;
    t.Unresolved = true;
    out.push_back(std::move(t));
  }
  for (const auto& c : calls) {
    const json::Value& to = json::objectAt(c, "to");
    out.push_back(classify(root, json::strAt(to, "name"), json::i64At(to, "kind"),
                           json::strAt(to, "detail"), json::strAt(to, "uri")));
  }
  json::Value none = json::Value::object();
  for (auto& t :
       unanswered(ctx, *uri, path, line, character, items.empty() ? none : items[0], calls)) {
    out.push_back(std::move(t));
  }
  return out;
}

base::Result<std::shared_ptr<liveSource>> pooledSource::sourceFor(const base::Context& ctx,
                                                                  const std::string& root,
                                                                  const std::string& path) {
  std::string lang = LangForPath(path);
  if (lang.empty()) {
    return base::fail(base::Error(fmt::format("no language server handles {}", path)));
  }
  auto conn = pool_->Get(ctx, root, lang);
  if (!conn) return base::fail(conn.error());
  std::string key = root;
  key.push_back('\0');
  key += lang;
  std::lock_guard l(mu_);
  auto& src = live_[key];
  // A new server knows no document yet.
  if (!src || src->rpc() != *conn) src = std::make_shared<liveSource>(*conn, read_);
  return src;
}

base::Result<std::vector<symbol>> pooledSource::DocumentSymbols(const base::Context& ctx,
                                                                const std::string& root,
                                                                const std::string& path) {
  auto src = sourceFor(ctx, root, path);
  if (!src) return base::fail(src.error());
  return (*src)->DocumentSymbols(ctx, root, path);
}

base::Result<std::vector<callTarget>> pooledSource::OutgoingCalls(const base::Context& ctx,
                                                                  const std::string& root,
                                                                  const std::string& path,
                                                                  const std::string& name,
                                                                  int64_t line, int64_t character) {
  auto src = sourceFor(ctx, root, path);
  if (!src) return base::fail(src.error());
  return (*src)->OutgoingCalls(ctx, root, path, name, line, character);
}

base::Result<Expansion> langProbe::Expand(const base::Context& ctx, const std::string& root,
                                          const Node& node) {
  if (node.level == kLevelPkg) return expandPackage(root, node);
  if (node.level == kLevelFile) return expandFile(ctx, root, node);
  return expandSymbol(ctx, root, node);
}

base::Result<Expansion> langProbe::expandPackage(const std::string& root, const Node& node) {
  auto dir = beneath(root, node.path);
  if (!dir) return base::fail(dir.error());
  Expansion x;
  (void)base::fs::walk(
      *dir,
      [&](const base::fs::WalkEntry& e) {
        auto rel = base::fs::rel(root, e.path);
        if (!rel) return base::fs::WalkAction::kContinue;
        if (e.type == base::fs::Type::kDir) {
          if (IsDependencyPath(*rel) || HasManifestFor(e.path, lang_)) {
            return base::fs::WalkAction::kSkipDir;
          }
          return base::fs::WalkAction::kContinue;
        }
        if (e.type != base::fs::Type::kFile || LangForPath(*rel) != lang_) {
          return base::fs::WalkAction::kContinue;
        }
        Node f = templateNode(kLevelFile);
        f.id = NodeID(kLevelFile, *rel, "");
        f.path = *rel;
        f.lang = lang_;
        x.edges.push_back(Edge{node.id, f.id, std::string(kContains)});
        x.nodes.push_back(std::move(f));
        return base::fs::WalkAction::kContinue;
      },
      [](const std::string&, const base::Error&) { return base::fs::WalkAction::kSkipDir; });
  return x;
}

base::Result<Expansion> langProbe::expandFile(const base::Context& ctx, const std::string& root,
                                              const Node& node) {
  auto syms = src_->DocumentSymbols(ctx, root, node.path);
  if (!syms) return base::fail(syms.error());
  Expansion x;
  for (const auto& s : *syms) {
    Node n = templateNode(kLevelSym);
    n.id = NodeID(kLevelSym, node.path, s.Name);
    n.path = node.path;
    n.name = s.Name;
    n.lang = node.lang;
    n.line = s.Line;
    n.character = s.Char;
    x.edges.push_back(Edge{node.id, n.id, std::string(kContains)});
    x.nodes.push_back(std::move(n));
  }
  return x;
}

base::Result<Expansion> langProbe::expandSymbol(const base::Context& ctx, const std::string& root,
                                                const Node& node) {
  int64_t line = node.line, character = node.character;
  if (line == 0 && character == 0) {
    auto syms = src_->DocumentSymbols(ctx, root, node.path);
    if (!syms) return base::fail(syms.error());
    for (const auto& s : *syms) {
      if (s.Name == node.name) {
        line = s.Line;
        character = s.Char;
        break;
      }
    }
  }
  auto calls = src_->OutgoingCalls(ctx, root, node.path, node.name, line, character);
  if (!calls) return base::fail(calls.error());
  Node n = node;
  n.expanded = true;
  n.doors.clear();
  n.unknowns.clear();
  n.dynamic = false;
  n.line = line;
  n.character = character;
  Expansion x;
  for (const auto& t : *calls) {
    if (t.Unresolved) {
      // The server could not follow it, but a name such as random.random is a door all the same.
      if (auto d = DoorOfCallName(node.lang, t.Name)) {
        appendUnique(n.doors, d->Match);
        continue;
      }
      n.dynamic = true;
      if (!t.Name.empty()) appendUnique(n.unknowns, t.Name);
    } else if (t.External) {
      auto v = ExternalVerdict(node.lang, t.Module, t.Name);
      if (v.isDoor) {
        // Overloads and repeated calls answer one door many times; the node goes through it once.
        appendUnique(n.doors, v.door.Match);
      } else if (!v.pure) {
        n.dynamic = true;
        appendUnique(n.unknowns, qualify(t.Module, t.Name));
      }
    } else {
      x.edges.push_back(Edge{node.id, NodeID(kLevelSym, t.File, t.Name), std::string(kUses)});
    }
  }
  x.nodes.push_back(std::move(n));
  return x;
}

std::vector<ProbePtr> All(const std::shared_ptr<lspSource>& src) {
  std::vector<ProbePtr> out;
  for (const auto& lang : langs::All()) out.push_back(std::make_shared<langProbe>(lang, src));
  return out;
}

std::unique_ptr<Service> NewLiveService(std::vector<std::string> binDirs) {
  auto pool = NewServerPool(std::chrono::seconds(300), std::move(binDirs));
  auto src = std::make_shared<pooledSource>(pool, readText);
  return NewService(NewRegistry(All(src)), {WithCloser([pool] { pool->CloseAll(); })});
}

}  // namespace runner::importer::probes
