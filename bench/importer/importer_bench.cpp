// Skeleton of a git repository of 50,000 files in 5,000 folders (a package.json in every tenth
// folder), beside `find -type f` over the same tree, the two in turn each round: the walk should
// cost about what listing the tree costs, goal at most 2x find (median of the rounds' ratios).
// Then Resolve over a generated map of 100,000 nodes and 200,000 edges: every read of a map pays
// it, so it has a stated bound, at most 500 ms (a map read answers well within a second).
//
//   bench_importer [--rounds N]   (default 5; the median round is reported)

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fs.h"
#include "base/proc/process.h"
#include "bench/support/git_sandbox.h"
#include "bench/support/verdict.h"
#include "runner/internal/importer/resolve.h"
#include "runner/internal/importer/skeleton.h"

namespace {

namespace imp = runner::importer;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds of one run of `call`; negative when it fails.
double timedMs(const std::function<bool()>& call) {
  auto t0 = Clock::now();
  if (!call()) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Median milliseconds of `rounds` runs of `call`; negative when a run fails.
double medianMs(int rounds, const std::function<bool()>& call) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    double one = timedMs(call);
    if (one < 0) return -1;
    ms.push_back(one);
  }
  return median(ms);
}

// Without the sync of an atomic write: 50,000 of those would take minutes.
bool writePlain(const std::string& path, const std::string& body) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
  return std::fclose(f) == 0 && ok;
}

bool makeTree(const std::string& repo) {
  // 10 x 10 x 50 folders three levels down, ten files each.
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 50; ++c) {
        std::string dir = fmt::format("{}/m{}/s{}/d{:02}", repo, a, b, c);
        if (!base::fs::makeDirAll(dir)) return false;
        for (int f = 0; f < 10; ++f) {
          std::string name = f == 0 && c % 10 == 0 ? "package.json" : fmt::format("f{}.ts", f);
          std::string body =
              name == "package.json" ? fmt::format(R"({{"name":"p{}-{}-{}"}})", a, b, c) : "x\n";
          if (!writePlain(dir + "/" + name, body)) return false;
        }
      }
    }
  }
  return bench::git(repo, {"init", "-q"});
}

struct Generated {
  std::vector<imp::Node> nodes;
  std::vector<imp::Edge> edges;
};

// `nodes` nodes: packages of 100 files of 9 symbols joined by contains edges, and uses edges
// between random symbols up to twice as many edges as nodes in all; a few symbols reach doors, a
// few files are not expanded, a few calls leave the map.
Generated generateMap(size_t nodes) {
  std::mt19937 rng(7);
  Generated g;
  std::vector<std::string> syms;
  for (int p = 0; p < 1000 && g.nodes.size() < nodes; ++p) {
    std::string dir = fmt::format("pkg{:03}", p);
    imp::Node pkg{.id = imp::NodeID("pkg", dir, "go"), .level = "pkg", .path = dir, .lang = "go"};
    pkg.expanded = true;
    g.nodes.push_back(pkg);
    for (int f = 0; f < 100 && g.nodes.size() < nodes; ++f) {
      std::string path = fmt::format("{}/f{:03}.go", dir, f);
      imp::Node file{.id = imp::NodeID("file", path, ""), .level = "file", .path = path};
      file.lang = "go";
      file.expanded = rng() % 20 != 0;
      g.nodes.push_back(file);
      g.edges.push_back({pkg.id, file.id, "contains"});
      for (int s = 0; s < 9 && g.nodes.size() < nodes; ++s) {
        std::string name = fmt::format("S{}", s);
        imp::Node sym{.id = imp::NodeID("sym", path, name), .level = "sym", .path = path};
        sym.name = name;
        sym.lang = "go";
        sym.expanded = file.expanded;
        if (rng() % 100 == 0) sym.doors = {rng() % 2 ? "os.ReadFile" : "time.Now"};
        g.nodes.push_back(sym);
        g.edges.push_back({file.id, sym.id, "contains"});
        syms.push_back(sym.id);
      }
    }
  }
  while (g.edges.size() < 2 * nodes) {
    const std::string& from = syms[rng() % syms.size()];
    std::string to = rng() % 200 == 0 ? "sym:gone.go#X" : syms[rng() % syms.size()];
    g.edges.push_back({from, to, "uses"});
  }
  std::sort(g.nodes.begin(), g.nodes.end(),
            [](const imp::Node& a, const imp::Node& b) { return a.id < b.id; });
  std::sort(g.edges.begin(), g.edges.end(), imp::edgeLess);
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string root = bench::gitSandbox("vemora-importer-bench");
  if (root.empty()) return 1;
  std::string repo = root + "/repo";
  if (!makeTree(repo)) return 1;

  size_t packages = 0;
  std::vector<double> skeletons, finds, ratios;
  for (int r = 0; r < rounds; ++r) {
    double skeleton = timedMs([&] {
      auto m = imp::Skeleton(repo);
      packages = m.nodes.size();
      return packages > 0;
    });
    double find = timedMs([&] {
      base::proc::Command cmd;
      cmd.argv = {"find", repo, "-type", "f"};
      cmd.stdoutMode = base::proc::Output::kCapture;
      return base::proc::run(base::Context::background(), std::move(cmd)).ok();
    });
    if (skeleton < 0 || find < 0) return 1;
    skeletons.push_back(skeleton);
    finds.push_back(find);
    ratios.push_back(skeleton / find);
  }

  Generated g = generateMap(100'000);
  std::unordered_map<std::string, imp::Status> decided = {{g.nodes[10].id, "pure"},
                                                          {g.nodes[500].id, "effect"}};
  size_t pure = 0;
  double resolve = medianMs(rounds, [&] {
    auto out = imp::Resolve(g.nodes, g.edges, decided);
    pure = std::count_if(out.begin(), out.end(),
                         [](const imp::Node& n) { return n.status == "pure"; });
    return out.size() == g.nodes.size();
  });

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (resolve < 0) return 1;
  double skeleton = median(skeletons), find = median(finds), walkRatio = median(ratios);
  bool walkMet = walkRatio <= 2.0;
  std::printf(
      "importer: Skeleton of 50000 files in 5000 folders %.1f ms (%zu packages), find -type f "
      "%.1f ms, skeleton / find %.2f (median of %d rounds; goal <= 2.00) %s\n",
      skeleton, packages, find, walkRatio, rounds, walkMet ? "MET" : "MISSED");
  constexpr double kResolveBoundMs = 500;
  bool resolveMet = resolve <= kResolveBoundMs;
  std::printf(
      "importer: Resolve of %zu nodes and %zu edges %.1f ms (%zu pure; goal <= %.0f ms) %s\n",
      g.nodes.size(), g.edges.size(), resolve, pure, kResolveBoundMs,
      resolveMet ? "MET" : "MISSED");
  bool met =
      bench::verdict("importer Skeleton", bench::figure("%.1f ms", skeleton),
                     bench::figure("%.1f ms (find -type f)", find), walkRatio, "<= 2.00", walkMet);
  met &= bench::verdict("importer Resolve", bench::figure("%.1f ms", resolve), "-",
                        resolve / kResolveBoundMs, bench::figure("<= %.0f ms", kResolveBoundMs),
                        resolveMet);
  return met ? 0 : 1;
}
