#include <benchmark/benchmark.h>

#include "base/error.h"

static void BM_Quote(benchmark::State& state) {
  std::string s = "a line with \"quotes\", tabs\t and unicode ✓ that needs escaping\n";
  for (auto _ : state) benchmark::DoNotOptimize(base::quote(s));
}
BENCHMARK(BM_Quote);
