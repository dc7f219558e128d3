#pragma once

// Which agent tools are installed and signed in: the detectors, and the cache that keeps their
// last answers so that health reads never wait for a program.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/timefmt.h"
#include "runner/internal/fleet/agent_capability.h"

namespace runner::fleet {

// The configured value without surrounding white space when not empty, else the first candidate
// the tool-path search finds, else the first candidate as named, else "".
std::string ResolveAgentBin(std::string_view value, const std::vector<std::string>& candidates,
                            const std::string& home);

// `installed` alone: the trimmed path is not empty and names a program (a search-path name or a
// file).
AgentCapability detectInstalled(std::string_view path);
// The trimmed joined output of the program with `args` within 1.2 s; "" on any failure.
std::string detectVersion(const base::Context& ctx, const std::string& path,
                          const std::vector<std::string>& args);
AgentCapability detectClaude(const base::Context& ctx, const std::string& path);
AgentCapability detectCodex(const base::Context& ctx, const std::string& path);
// The Antigravity program, or the Gemini program when Antigravity is missing.
AgentCapability detectGoogle(const base::Context& ctx, const std::string& googleAI,
                             const std::string& gemini);
AgentCapability detectGrok(const base::Context& ctx, const std::string& path);
// The four detectors in parallel.
AgentMap probeAgents(const base::Context& ctx, const AgentBinaries& bins);

using ProbeFunc = std::function<AgentMap(const base::Context&, const AgentBinaries&)>;
using SysClock = std::function<base::SysTime()>;

// The capability cache. A probe runs at most once at a time, on a thread of the cache; readers
// take what is stored. Closing it (or destroying it) ends a running probe and waits for it.
class AgentCache {
 public:
  explicit AgentCache(ProbeFunc probe = probeAgents, SysClock now = nullptr);
  ~AgentCache();
  AgentCache(const AgentCache&) = delete;
  AgentCache& operator=(const AgentCache&) = delete;

  // Starts a probe with this program set.
  void warm(const AgentBinaries& bins);
  // The stored map and its probe time (zero: unknown) without waiting; an empty map and zero
  // when nothing fits `bins`. Starts a probe when the data is missing or 45 s old.
  std::pair<AgentMap, base::SysTime> snapshot(const AgentBinaries& bins);
  // As snapshot with a 2 s window, then waits for a running probe (or the context's end) and
  // answers whatever is stored.
  AgentMap fresh(const base::Context& ctx, const AgentBinaries& bins);
  // Waits until a running probe has stored its result, or the context ends; starts none.
  void awaitProbe(const base::Context& ctx);
  // Marks the data stale and probes again; a probe already running stores its map as stale.
  void forget();

  base::SysTime now() const { return now_(); }
  bool probing() const;
  void close();

 private:
  void startRefreshLocked(const AgentBinaries& bins);
  bool validLocked(const AgentBinaries& bins) const;
  bool staleLocked(std::chrono::nanoseconds window) const;

  ProbeFunc probe_;
  SysClock now_;
  base::Context life_;
  base::CancelFunc end_;

  mutable std::mutex mu_;
  bool stored_ = false;
  AgentMap map_;
  AgentBinaries storedBins_;
  base::SysTime probedAt_{};
  bool running_ = false;
  bool closed_ = false;
  // Ends when the running probe has stored its result.
  std::shared_ptr<std::pair<base::Context, base::CancelFunc>> done_;
  uint64_t generation_ = 0;
  std::jthread worker_;
};

}  // namespace runner::fleet
