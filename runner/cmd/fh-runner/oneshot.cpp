#include "runner/cmd/fh-runner/oneshot.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "core/lane/contract.h"
#include "core/model/model.h"
#include "runner/internal/importer/probes/probes.h"
#include "runner/internal/importer/service.h"
#include "runner/internal/lanes/registry.h"
#include "runner/internal/lsp/registry.h"

namespace fhrunner {

namespace {

using base::json::Value;
using runner::importer::Map;
using runner::importer::Node;

base::Result<std::string> readInput(std::FILE* in, int64_t limit) {
  std::string data;
  char buf[1 << 16];
  while (static_cast<int64_t>(data.size()) < limit) {
    size_t want = std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(data.size()));
    size_t n = std::fread(buf, 1, want, in);
    data.append(buf, n);
    if (n < want) {
      if (std::ferror(in)) return base::fail(base::errorf("read stdin: {}", std::strerror(errno)));
      break;
    }
  }
  return data;
}

base::Status writeAll(std::FILE* out, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return base::fail(base::errorf("write stdout: {}", std::strerror(errno)));
  }
  return {};
}

std::string absolutePath(const std::string& p, std::error_code& ec) {
  std::string abs = std::filesystem::absolute(p, ec).lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return abs;
}

bool queueable(const Node& n, std::string_view level, const std::set<std::string>& queued) {
  return n.level == level && !n.lang.empty() && !n.expanded && !queued.contains(n.id);
}

}  // namespace

base::Status printLanes(const runner::lanes::Getenv& env, std::FILE* in, std::FILE* out) {
  auto config = runner::lanes::Load(env);
  if (!config) return base::fail(config.error());
  auto reg = runner::lanes::BuildWith(*config, env, {}, {}, {});
  if (!reg) return base::fail(reg.error());

  auto input = readInput(in, kMaxLanesInput);
  if (!input) return base::fail(input.error());

  Value doc;
  if (!base::trimView(*input).empty()) {
    auto graph = core::model::parseBlockGraph(*input);
    if (!graph) return base::fail(base::wrapf(graph.error(), "stdin is not a block graph: {}"));
    doc = Value::array();
    for (const auto& e : (*reg)->Map(*graph)) doc.push_back(core::lane::toJSON(e));
  } else {
    core::lane::Preference pref = (*reg)->Preference();
    doc = Value::object();
    doc["denyEgress"] = pref.DenyEgress;
    auto offers = (*reg)->Offers();
    if (offers.empty()) {
      doc["lanes"] = nullptr;
    } else {
      doc["lanes"] = Value::array();
      for (const auto& o : offers) doc["lanes"].push_back(core::lane::toJSON(o));
    }
    doc["prefer"] = pref.Prefer.empty() ? "local" : pref.Prefer;
  }
  return writeAll(out, base::json::encodeIndent(doc) + "\n");
}

std::pair<Map, int> deepen(const base::Context& ctx, const ExpandFn& expand,
                           const std::string& root, Map m) {
  std::vector<std::string> stack;
  std::set<std::string> queued;
  auto pushLevel = [&](const Map& from, std::string_view level) {
    for (auto it = from.nodes.rbegin(); it != from.nodes.rend(); ++it) {
      if (!queueable(*it, level, queued)) continue;
      queued.insert(it->id);
      stack.push_back(it->id);
    }
  };
  pushLevel(m, runner::importer::kLevelPkg);
  int tried = 0;
  while (!stack.empty() && tried < kMaxDescents && !ctx.done()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    ++tried;
    auto next = expand(ctx, root, id);
    if (!next) continue;
    m = std::move(*next);
    // Files go on first so that the symbols of this expansion are taken before them.
    pushLevel(m, runner::importer::kLevelFile);
    pushLevel(m, runner::importer::kLevelSym);
  }
  return {std::move(m), tried};
}

int runImport(const base::Context& ctx, const base::Environment& env,
              const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    fmt::print(err, "usage: fh-runner import <path>\n");
    return 2;
  }
  std::error_code ec;
  std::string root = absolutePath(args[0], ec);
  if (ec) {
    fmt::print(err, "{}\n", ec.message());
    return 1;
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fmt::print(err, "not a directory: {}\n", root);
    return 1;
  }

  // Declared first so that it closes last, after the budget is released.
  std::unique_ptr<runner::importer::Service> svc = runner::importer::probes::NewLiveService(
      runner::lsp::extraBinDirs(env.get("GOPATH"), env.get("HOME")));
  auto [budget, release] = base::withTimeout(ctx, std::chrono::seconds(180));
  struct Release {
    base::CancelFunc fn;
    ~Release() { fn(); }
  } releaseOnExit{release};

  auto imported = svc->Import(budget, root);
  if (!imported) {
    fmt::print(err, "{}\n", imported.error().message());
    return 1;
  }
  auto expand = [&svc](const base::Context& c, const std::string& r, const std::string& id) {
    return svc->Expand(c, r, id);
  };
  auto [m, tried] = deepen(budget, expand, root, std::move(*imported));
  return printImport(
      m, tried, [&] { return svc->Blocks(base::Context::background(), root); }, out, err);
}

int printImport(const Map& m, int tried,
                const std::function<base::Result<core::model::BlockGraph>()>& blocks,
                std::FILE* out, std::FILE* err) {
  for (const auto& n : m.nodes) fmt::print(out, "{:<9} {:<10} {}\n", n.status, n.level, n.id);
  fmt::print(out, "\n{} nodes: {} mapped, {} unmapped (descended into {})\n", m.progress.total,
             m.progress.mapped, m.progress.unmapped, tried);
  std::fflush(out);
  auto graph = blocks();
  if (!graph) {
    fmt::print(err, "{}\n", graph.error().message());
    return 1;
  }
  fmt::print(out, "{} of them are kernel blocks\n", core::model::orEmpty(graph->Blocks).size());
  if (!m.orphans.empty()) {
    fmt::print(out, "{} recorded decisions no longer find their node\n", m.orphans.size());
  }
  std::fflush(out);
  return 0;
}

}  // namespace fhrunner
