#pragma once

// Process trees and machine figures: one "ps" run gives a snapshot of every process, from which
// the figures of any process and its descendants are summed; "sh" reads the machine's total
// memory and load from /proc. Where those programs are missing the figures say so (an error for
// the snapshot, zeros for the machine) instead of guessing.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace runner::stats {

// How long one "ps" run may take.
inline constexpr base::Duration kTakeLimit = std::chrono::seconds(5);

// One process as "ps" reports it.
struct Proc {
  int64_t Pid = 0;
  int64_t PPid = 0;
  int64_t RSSKb = 0;  // resident memory in KiB
  double CPU = 0;     // processor share in percent
};

// Sums over a process and its descendants.
struct Tree {
  int64_t RSSKb = 0;
  double CPU = 0;
  int64_t Procs = 0;

  bool operator==(const Tree&) const = default;
  base::json::Value toJSON() const;
};

struct Machine {
  int64_t CPUs = 0;
  int64_t MemTotalKb = 0;
  double Load1 = 0;

  base::json::Value toJSON() const;
};

// Built once, then only read, so any number of threads may read one snapshot.
struct Snapshot {
  std::unordered_map<int64_t, Proc> Procs;
  // Children of each parent id in the order "ps" listed them.
  std::unordered_map<int64_t, std::vector<int64_t>> children;

  // The process with all its descendants, each counted once; zero for an unknown id.
  Tree TreeOf(int64_t pid) const;
};

// Every process of the machine from one "ps" run; the run's failure (not found, non-zero exit,
// the limit) as the error.
base::Result<Snapshot> Take(const base::Context& ctx);

// "pid ppid rss pcpu" lines; lines that do not read as four figures are skipped.
Snapshot parsePS(std::string_view out);

// Never fails: a figure that cannot be read is 0.
Machine MachineInfo(const base::Context& ctx);

// Logical processors available to the runner, as counted at start.
int64_t cpuCount();
// Total memory in KiB from the first line of /proc/meminfo, through "sh"; 0 on any failure.
int64_t memTotalKb(const base::Context& ctx);
// The one-minute load from /proc/loadavg, through "sh"; 0 on any failure.
double load1(const base::Context& ctx);

}  // namespace runner::stats
