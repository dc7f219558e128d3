#pragma once

// A benchmark's verdict on one goal, as the row that bench/run gathers into its table: name,
// figure, the peer's figure, their ratio, the goal and MET or MISSED, tab-separated after a
// "bench-row" mark. A benchmark exits 1 when any of its rows missed.

#include <cstdio>
#include <string>

namespace bench {

// `v` written with `format`, a printf format of one double such as "%.1f ms".
inline std::string figure(const char* format, double v) {
  char b[64];
  std::snprintf(b, sizeof b, format, v);
  return b;
}

// Prints the row and returns `met`.
inline bool verdict(const std::string& name, const std::string& figure, const std::string& peer,
                    double ratio, const std::string& goal, bool met) {
  std::printf("bench-row\t%s\t%s\t%s\t%.2f\t%s\t%s\n", name.c_str(), figure.c_str(), peer.c_str(),
              ratio, goal.c_str(), met ? "MET" : "MISSED");
  std::fflush(stdout);
  return met;
}

// A figure printed beside its peer for a benchmark that states no goal: the table shows it, and
// it fails nothing.
inline void figureOnly(const std::string& name, const std::string& figure, const std::string& peer,
                       double ratio) {
  std::printf("bench-row\t%s\t%s\t%s\t%.2f\t-\tNO GOAL\n", name.c_str(), figure.c_str(),
              peer.c_str(), ratio);
  std::fflush(stdout);
}

}  // namespace bench
