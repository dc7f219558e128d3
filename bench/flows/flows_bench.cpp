// ParseFile plus Validate of a generated 10,000-block YAML contract (ports with fields, costs,
// tests), against base's YAML parse of the same bytes alone, measured in the same run. Goal: at
// least half the blocks per second of the bare parse.
//
//   bench_flows [--rounds N]   (default 7; the median round counts)

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/yaml.h"
#include "bench/support/verdict.h"
#include "core/schema/laws.h"
#include "core/schema/schema.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 10'000;

// Even blocks are pure with a body and tests, odd ones effects with a cost and capabilities.
std::string contract() {
  std::string y = "name: bench\nblocks:\n";
  for (int i = 0; i < kBlocks; ++i) {
    y += fmt::format("  - name: block-{}\n", i);
    if (i % 2 == 0) {
      y += "    kind: deterministic\n    blade: pure\n";
    } else {
      y += "    kind: integration\n    blade: effect\n";
    }
    y += fmt::format(
        "    in:\n"
        "      - name: query\n        type: text\n        required: true\n"
        "        description: what block {} looks for\n"
        "      - name: options\n        type: record\n        fields:\n"
        "          - name: limit\n            type: int\n"
        "          - name: order\n            type: text\n"
        "    out:\n"
        "      - name: result\n        type: record\n        fields:\n"
        "          - name: items\n            type: list\n"
        "          - name: total\n            type: int\n",
        i);
    if (i % 2 == 0) {
      y += fmt::format(
          "    cost:\n      model: free\n"
          "    body:\n      builtin: template\n      args:\n        text: \"hello {{{{query}}}} "
          "{}\"\n"
          "    tests:\n"
          "      - name: greets\n        in: {{query: world, options: {{limit: 3}}}}\n"
          "        expect: {{result: {{items: [hello world], total: 1}}}}\n"
          "      - name: empty\n        in: {{query: \"\"}}\n        expect: {{result: {{total: "
          "0}}}}\n",
          i);
    } else {
      y += "    capabilities: [net.http, fs.read]\n"
           "    cost:\n      model: metered\n      currency: EUR\n"
           "      metered:\n        unit: request\n        unitPrice: 0.002\n"
           "        includedUnits: 1000\n";
    }
  }
  return y;
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string yaml = contract();

  std::vector<double> full, bare;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto flow = core::schema::ParseFile("bench.flow.yaml", yaml);
    if (!flow) {
      std::fprintf(stderr, "bench contract does not parse: %s\n", flow.error().message().c_str());
      return 1;
    }
    auto issues = core::schema::Validate(*flow);
    auto t1 = Clock::now();
    if (!issues.empty() || flow->Blocks->size() != kBlocks) {
      std::fprintf(stderr, "bench contract is not lawful: %s\n",
                   issues.empty() ? "blocks missing" : issues.front().String().c_str());
      return 1;
    }
    auto node = base::yaml::parse(yaml);
    auto t2 = Clock::now();
    if (!node) {
      std::fprintf(stderr, "bare parse failed: %s\n", node.error().message().c_str());
      return 1;
    }
    full.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  double fullMs = medianMs(full), bareMs = medianMs(bare);
  double fullRate = kBlocks / (fullMs / 1000), bareRate = kBlocks / (bareMs / 1000);
  double ratio = fullRate / bareRate;
  std::printf(
      "flows: %d blocks, %zu bytes: ParseFile + Validate %.1f ms (%.0f blocks/s), bare YAML parse "
      "%.1f ms (%.0f blocks/s), ratio %.2f (goal >= 0.50) %s\n",
      kBlocks, yaml.size(), fullMs, fullRate, bareMs, bareRate, ratio,
      ratio >= 0.5 ? "MET" : "MISSED");
  bool met = bench::verdict("flows ParseFile + Validate", bench::figure("%.0f blocks/s", fullRate),
                            bench::figure("%.0f blocks/s (bare YAML)", bareRate), ratio, ">= 0.50",
                            ratio >= 0.5);
  return met ? 0 : 1;
}
