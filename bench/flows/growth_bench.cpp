// How validating and planning grow with a graph's size: the same generated block graph at 1,000
// and at 10,000 blocks, both in process (ValidateGraph, then BuildGraphWith, as the validate
// route runs them) and as POST /flows/validate of a real fh-runner on loopback. Goal: ten times
// the blocks take at most eleven times as long, on each path. Sizes are taken in turn, so that a
// busy moment of the machine falls on both; medians are compared. Exits 1 on a miss.
//
// The paths are timed apart, in process before the runner starts: the runner frees a large graph
// on a thread of its own once it has answered, and that work is not to fall on what is timed next.
// For the same reason each request waits a moment after the one before.
//
// The row over HTTP is about the runner: a timed request checks only the status and the head of
// the answer (`{"ok":true,`), not a parse of its megabytes. The first, untimed answer of each
// size is parsed whole and must equal the in-process plan, so the answer the rounds time is
// known whole and right.
//
//   bench_flows_growth [--rounds N]   (default 9; five times as many in process)
//   RUNNER_BIN   the runner (default: fh-runner of this build)

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/host.h"
#include "base/http/client.h"
#include "base/json.h"
#include "bench/support/runner_proc.h"
#include "bench/support/verdict.h"
#include "core/plan/plan.h"
#include "core/schema/laws.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSmall = 1'000;
constexpr int kLarge = 10'000;
constexpr double kGoal = 11;  // times as long for ten times the blocks
// Before each timed request: far longer than the runner takes to free the large graph it answered
// before.
constexpr auto kSettle = std::chrono::milliseconds(50);

core::model::Port port(std::string name, std::string type) {
  core::model::Port p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.Required = true;
  return p;
}

// The planner bench's graph: each block uses its predecessor and a few earlier ones, one in a
// thousand is non-deterministic, every third an effect; the last is the root.
core::model::BlockGraph graph(int n) {
  core::model::BlockGraph g;
  g.ID = "growth";
  g.Root = fmt::format("b{}", n - 1);
  g.Blocks.emplace();
  for (int i = 0; i < n; ++i) {
    core::model::BlockDef d;
    d.ID = d.Name = fmt::format("b{}", i);
    d.Kind = i % 1000 == 0 ? "non-deterministic" : "deterministic";
    d.Side = i % 3 == 0 || i % 1000 == 0 ? "effect" : "pure";
    d.Outputs = std::vector<core::model::Port>{port(fmt::format("o{}", i), "T")};
    d.Refs.emplace();
    d.Inputs.emplace();
    for (int back : {1, 3, 7}) {
      if (i - back < 0) continue;
      d.Refs->push_back({"uses", fmt::format("b{}", i - back), ""});
      d.Inputs->push_back(port(fmt::format("o{}", i - back), "T"));
    }
    if (i % 1000 == 0) {
      d.Capabilities.push_back({"llm.infer", "class:reasoning", ""});
    } else if (d.Side == "effect") {
      d.Capabilities.push_back({"net.http", "", ""});
    }
    g.Blocks->push_back(std::move(d));
  }
  return g;
}

// Waits busy: a core left idle is slow to wake for the next request, which would weigh most on a
// small one.
void settle() {
  const auto end = Clock::now() + kSettle;
  while (Clock::now() < end) {
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timedMs(const std::function<bool()>& fn) {
  auto t0 = Clock::now();
  if (!fn()) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The ten-times ratio of one path, its row, and whether it is within the goal.
bool row(const char* what, double smallMs, double largeMs) {
  const double times = smallMs > 0 ? largeMs / smallMs : 0;
  const bool met = smallMs > 0 && times <= kGoal;
  std::printf("  %-26s %8.2f ms at %d, %8.2f ms at %d: %.2fx (goal <= %.0fx) %s\n", what, smallMs,
              kSmall, largeMs, kLarge, times, kGoal, met ? "MET" : "MISSED");
  return bench::verdict(std::string("flows growth, ") + what,
                        bench::figure("%.2f ms at 10k blocks", largeMs),
                        bench::figure("%.2f ms at 1k blocks", smallMs), times,
                        bench::figure("<= %.0fx for 10x blocks", kGoal), met);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const core::model::BlockGraph small = graph(kSmall), large = graph(kLarge);
  const std::string smallBody = base::json::encode(core::model::toJSON(small));
  const std::string largeBody = base::json::encode(core::model::toJSON(large));

  size_t sink = 0;
  auto inProcess = [&](const core::model::BlockGraph& g) {
    return timedMs([&] {
      auto issues = core::schema::ValidateGraph(g);
      auto built = core::plan::BuildGraphWith(g, nullptr, std::nullopt, core::lane::Preference{});
      sink += issues.size() + (built.plan.Steps ? built.plan.Steps->size() : 0);
      return issues.empty() && !built.error && built.plan.Steps &&
             built.plan.Steps->size() == core::model::orEmpty(g.Blocks).size();
    });
  };

  // A first pass of each warms the caches; it is not counted.
  bool ok = inProcess(small) >= 0 && inProcess(large) >= 0;
  std::vector<double> procSmall, procLarge, httpSmall, httpLarge;
  // A round in process takes milliseconds: five times as many of them span more of the machine's
  // changing pace than a few would.
  for (int r = 0; r < 5 * rounds && ok; ++r) {
    double a = inProcess(small), b = inProcess(large);
    ok = a >= 0 && b >= 0;
    procSmall.push_back(a);
    procLarge.push_back(b);
  }
  if (!ok) {
    bench::verdict("flows growth", "-", "-", 0, "every validation plans every block", false);
    return 1;
  }

  char tmpl[] = "/tmp/bench-flows-growth-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const int port = bench::freePort();
  {
    bench::Child runner({bench::runnerBin(VEMORA_RUNNER_BIN)}, bench::runnerEnv(dir, port),
                        dir + "/runner.log");
    if (!bench::waitHealthy(runner, port, std::chrono::seconds(30))) {
      std::fprintf(stderr, "bench flows growth: the runner did not come up (see %s/runner.log)\n",
                   dir.c_str());
      bench::verdict("flows growth", "-", "-", 0, "the runner answers", false);
      return 1;
    }
    base::http::Client client;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/flows/validate";
    const base::http::Headers headers{
        {"Authorization", std::string("Bearer ") + bench::kRunnerToken},
        {"Content-Type", "application/json"}};
    auto post = [&](const std::string& body, size_t blocks) -> std::optional<std::string> {
      auto r = client.post(base::Context::background(), url, body, headers);
      if (!r || r->status != 200) {
        std::fprintf(stderr, "bench flows growth: POST /flows/validate of %zu blocks: %s\n", blocks,
                     !r ? r.error().message().c_str() : std::to_string(r->status).c_str());
        return std::nullopt;
      }
      return std::move(r->body);
    };
    auto overHttp = [&](const std::string& body, size_t blocks) {
      settle();
      return timedMs([&] {
        auto answer = post(body, blocks);
        return answer && answer->starts_with(R"({"ok":true,)");
      });
    };
    // The whole answer, parsed, against the plan made in process.
    auto answersRight = [&](const core::model::BlockGraph& g, const std::string& body) {
      const size_t blocks = core::model::orEmpty(g.Blocks).size();
      auto answer = post(body, blocks);
      if (!answer) return false;
      auto v = base::json::parseText(*answer);
      auto built = core::plan::BuildGraphWith(g, nullptr, std::nullopt, core::lane::Preference{});
      const bool right = v && v->is_object() && (*v)["ok"] == true &&
                         (*v)["issues"] == base::json::Value::array() &&
                         (*v)["plan"] == core::plan::toJSON(built.plan);
      if (!right) {
        std::fprintf(stderr, "bench flows growth: the answer for %zu blocks is not the plan\n",
                     blocks);
      }
      return right;
    };

    // A first answer of each warms the runner's threads; it is not counted.
    ok = answersRight(small, smallBody) && answersRight(large, largeBody);
    for (int r = 0; r < rounds && ok; ++r) {
      double c = overHttp(smallBody, kSmall), d = overHttp(largeBody, kLarge);
      ok = c >= 0 && d >= 0;
      httpSmall.push_back(c);
      httpLarge.push_back(d);
    }
    runner.stop();
    if (!ok) {
      bench::verdict("flows growth", "-", "-", 0, "every validation answers", false);
      return 1;
    }
    std::printf(
        "flows growth: a block graph of %d and of %d blocks (%zu and %zu bytes of JSON), medians "
        "of %d rounds taken in turn (%d over HTTP), on %u cores; %s\n",
        kSmall, kLarge, smallBody.size(), largeBody.size(), 5 * rounds, rounds, base::usableCores(),
        bench::loadAverage().c_str());
    ok = row("validate + plan, in process", median(procSmall), median(procLarge));
    ok = row("POST /flows/validate", median(httpSmall), median(httpLarge)) && ok;
    std::printf("(checksum %zu)\n", sink);
  }
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
