// The planner over 10,000 blocks: BuildGraphWith over a graph whose blocks use their predecessor
// and a few earlier ones (one "uses" chain holds them all), BuildWith over a flow whose inputs
// wire to earlier outputs by name and type, each without and with 20 lane offers, and Execute of a
// 10,000-step pure flow. Goal: at least 50,000 blocks per second for each plan.
//
//   bench_planner [--rounds N]   (default 7; the median round counts)

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/verdict.h"
#include "core/plan/plan.h"
#include "core/run/run.h"

namespace {

using Clock = std::chrono::steady_clock;
using base::json::Value;

constexpr int kBlocks = 10'000;
constexpr double kGoal = 50'000;  // blocks per second

core::model::Port port(std::string name, std::string type) {
  core::model::Port p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.Required = true;
  return p;
}

core::model::BlockGraph graph() {
  core::model::BlockGraph g;
  g.ID = "bench";
  g.Root = fmt::format("b{}", kBlocks - 1);
  g.Blocks.emplace();
  for (int i = 0; i < kBlocks; ++i) {
    core::model::BlockDef d;
    d.ID = d.Name = fmt::format("b{}", i);
    // A block's cache sources name every non-deterministic block upstream of it, so their count
    // multiplies the work; one in a thousand is a plausible share.
    d.Kind = i % 1000 == 0 ? "non-deterministic" : "deterministic";
    d.Side = i % 3 == 0 ? "effect" : "pure";
    d.Outputs = std::vector<core::model::Port>{port(fmt::format("o{}", i), "T")};
    d.Refs.emplace();
    d.Inputs.emplace();
    for (int back : {1, 3, 7}) {
      if (i - back < 0) continue;
      d.Refs->push_back({"uses", fmt::format("b{}", i - back), ""});
      d.Inputs->push_back(port(fmt::format("o{}", i - back), "T"));
    }
    if (d.Side == "effect") d.Capabilities.push_back({"llm.infer", "class:reasoning", ""});
    g.Blocks->push_back(std::move(d));
  }
  return g;
}

std::vector<core::schema::Block> flow() {
  std::vector<core::schema::Block> blocks;
  for (int i = 0; i < kBlocks; ++i) {
    core::schema::Block b;
    b.Name = fmt::format("b{}", i);
    b.Kind = "deterministic";
    b.Blade = i % 3 == 0 ? "effect" : "pure";
    if (b.Blade == "effect") b.Capabilities.push_back("llm.infer");
    b.Out.push_back(port(fmt::format("o{}", i), "T"));
    for (int back : {1, 3, 7}) {
      if (i - back >= 0) b.In.push_back(port(fmt::format("o{}", i - back), "T"));
    }
    blocks.push_back(std::move(b));
  }
  return blocks;
}

// A const block, then transforms that each pass the previous value on.
core::schema::Flow pureFlow() {
  core::schema::Flow f;
  f.Name = "pure";
  f.Blocks.emplace();
  for (int i = 0; i < kBlocks; ++i) {
    core::schema::Block b;
    b.Name = fmt::format("b{}", i);
    b.Kind = "deterministic";
    b.Blade = "pure";
    std::string out = fmt::format("o{}", i);
    b.Out.push_back(port(out, "T"));
    core::schema::Body body;
    if (i == 0) {
      body.Builtin = "const";
      body.Args["value"][out] = 1;
    } else {
      std::string in = fmt::format("o{}", i - 1);
      b.In.push_back(port(in, "T"));
      body.Builtin = "transform";
      body.Args["map"][out] = in;
    }
    b.Body = std::move(body);
    f.Blocks->push_back(std::move(b));
  }
  return f;
}

std::vector<core::lane::Offer> offers() {
  std::vector<core::lane::Offer> out;
  for (int i = 0; i < 20; ++i) {
    core::lane::Offer o;
    o.ID = fmt::format("lane-{}", i);
    o.Effects = {i % 2 == 0 ? "llm.infer" : "net.http"};
    o.Classes = {i == 19 ? "reasoning" : "summarize"};
    o.Egress = i % 4 == 0;
    out.push_back(std::move(o));
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool measure(const char* what, int rounds, const std::function<void()>& fn) {
  std::vector<double> secs;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    fn();
    secs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  double s = median(secs);
  bool met = kBlocks / s >= kGoal;
  std::printf("%-34s %8.1f ms  %10.0f blocks/s  (goal %.0f: %s)\n", what, s * 1e3, kBlocks / s,
              kGoal, met ? "MET" : "MISSED");
  return bench::verdict(std::string("planner ") + what, bench::figure("%.0f blocks/s", kBlocks / s),
                        "-", kBlocks / s / kGoal, bench::figure(">= %.0f blocks/s", kGoal), met);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, atoi(argv[i + 1]));
  }
  const auto g = graph();
  const auto f = flow();
  const auto pure = pureFlow();
  const auto lanes = offers();
  const core::lane::Preference pref{"local", false};
  size_t sink = 0;

  bool met = true, ranBadly = false;
  met &= measure("BuildGraphWith", rounds, [&] {
    sink += core::plan::BuildGraphWith(g, nullptr, std::nullopt, pref).plan.Steps->size();
  });
  met &= measure("BuildGraphWith, 20 offers", rounds, [&] {
    sink += core::plan::BuildGraphWith(g, nullptr, lanes, pref).plan.Steps->size();
  });
  met &= measure("BuildWith", rounds, [&] {
    sink += core::plan::BuildWith("bench", f, nullptr, std::nullopt, pref).plan.Steps->size();
  });
  met &= measure("BuildWith, 20 offers", rounds, [&] {
    sink += core::plan::BuildWith("bench", f, nullptr, lanes, pref).plan.Steps->size();
  });
  auto built = core::plan::Build(pure.Name, *pure.Blocks);
  if (built.error) {
    std::fprintf(stderr, "pure flow does not plan: %s\n", built.error->message().c_str());
    return 1;
  }
  met &= measure("Execute, pure flow", rounds, [&] {
    auto ran = core::run::Execute(pure, built.plan);
    if (ran.error) {
      std::fprintf(stderr, "%s\n", ran.error->message().c_str());
      ranBadly = true;
    }
    sink += ran.result.Values.size();
  });
  std::printf("(checksum %zu)\n", sink);
  return met && !ranBadly ? 0 : 1;
}
