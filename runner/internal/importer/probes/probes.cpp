#include "runner/internal/importer/probes/probes.h"

#include <fmt/format.h>

#include <chrono>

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

std::string moduleOf(std::string_view path, std::string_view detail) {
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
  opened_.insert(uri);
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
                                                                const std::string& name,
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
  if (items.empty()) return std::vector<callTarget>{callTarget{name, "", "", false, true}};
  base::json::Value calls = base::json::Value::array();
  if (auto st = rpc_->Call(ctx, "callHierarchy/outgoingCalls", {{"item", items[0]}}, &calls); !st) {
    return base::fail(st.error());
  }
  if (!calls.is_array()) {
    return base::fail(base::Error("callHierarchy/outgoingCalls: the answer is not a list"));
  }
  std::vector<callTarget> out;
  for (const auto& c : calls) {
    const json::Value& to = json::objectAt(c, "to");
    out.push_back(classify(root, json::strAt(to, "name"), json::i64At(to, "kind"),
                           json::strAt(to, "detail"), json::strAt(to, "uri")));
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
      n.dynamic = true;
    } else if (t.External) {
      auto v = ExternalVerdict(node.lang, t.Module, t.Name);
      if (v.isDoor) {
        n.doors.push_back(v.door.Match);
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
