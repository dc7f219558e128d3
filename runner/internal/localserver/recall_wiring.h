#pragma once

// How the search index is put together at start: its sources, folder and embedder, the loop that
// refreshes it after file changes, and the ask loop over it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fernhold/service.h"
#include "runner/internal/localserver/local_services.h"
#include "runner/internal/memory/service.h"
#include "runner/internal/recall/service.h"

namespace runner::localserver {

// The folders directly inside the workspaces root, in name order, a link replaced by its target;
// links that do not resolve, entries that are no folders and the runner's own folders
// (workspace::isRunnerFolder) are left out, other hidden ones are not.
std::vector<std::string> workspaceRoots(const std::string& root);

// The embedding program: `setting` when not empty, else a file "vem-embed" in `exeDir`, else
// "vem-embed" on `pathList`; empty when none is found.
std::string embedderProgram(std::string_view setting, const std::string& exeDir,
                            std::string_view pathList);
// The sidecar over RECALL_EMBED_BIN, the vem-embed beside the runner or on PATH; the embedder
// that makes no vectors when there is none.
std::shared_ptr<recall::Embedder> embedderFor(const Settings& settings);

// The index over the workspace folders, the media records, the memory (when given), the
// RECALL_DOCS_DIR notes and the hosted feed, kept in RECALL_DIR or ~/.fh/recall; none without
// either folder. Nothing is loaded yet.
std::shared_ptr<recall::Service> buildRecall(const Settings& settings, const Home& home,
                                             const std::string& workspacesRoot,
                                             const std::string& mediaDir,
                                             const std::shared_ptr<memory::Service>& mem);

// The time the kicker lives by; tests give one they move by hand.
class KickClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~KickClock() = default;
  virtual TimePoint now() const = 0;
  // Waits on `cv` (with `lk` held) until `wake` holds or `until` has come.
  virtual void wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint until,
                    const std::function<bool()>& wake) = 0;
};

// Refreshes the index every 15 minutes and 20 s after the last of a burst of kicks, never two
// refreshes starting within 60 s; one refresh at a time on its own thread, which ends with the
// context or the kicker, whichever comes first, even in the middle of a wait.
class RecallKicker {
 public:
  using Reindex = std::function<base::Status(const base::Context&)>;
  static constexpr auto kEvery = std::chrono::minutes(15);
  static constexpr auto kSettle = std::chrono::seconds(20);
  static constexpr auto kGap = std::chrono::seconds(60);

  RecallKicker(const base::Context& ctx, Reindex reindex, fernhold::LineLogger log,
               std::shared_ptr<KickClock> clock = nullptr);
  RecallKicker(const RecallKicker&) = delete;
  RecallKicker& operator=(const RecallKicker&) = delete;
  ~RecallKicker();

  // Never waits; a kick while one is pending is dropped.
  void kick();

 private:
  void run();
  void refresh(std::unique_lock<std::mutex>& lk);

  Reindex reindex_;
  fernhold::LineLogger log_;
  std::shared_ptr<KickClock> clock_;
  base::Context ctx_;
  base::CancelFunc stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool ended_ = false;
  std::optional<KickClock::TimePoint> lastStart_;
  base::CancelRegistration onEnd_;
  std::jthread thread_;
};

// The kicker over the index; the kick function it gives stays safe to call after it is gone.
std::shared_ptr<RecallKicker> recallKicker(const base::Context& ctx,
                                           std::shared_ptr<recall::Service> index,
                                           const fernhold::LineLogger& log,
                                           std::shared_ptr<KickClock> clock = nullptr);
std::function<void()> kickOf(const std::shared_ptr<RecallKicker>& kicker);

// The search index, its kicker and the ask loop with the assistant memory, when there is an
// index; its first load and pass run on a thread of their own. On destruction the kicker and the
// first pass stop and the index's background reindexes are waited for.
class RecallPart {
 public:
  RecallPart(const base::Context& ctx, const Settings& settings, const Home& home,
             const fernhold::LineLogger& log, const std::string& workspacesRoot,
             const AssistantMemory& assistant, ServerOptions& options);
  RecallPart(const RecallPart&) = delete;
  RecallPart& operator=(const RecallPart&) = delete;
  ~RecallPart();

  const std::shared_ptr<recall::Service>& index() const { return index_; }

 private:
  std::shared_ptr<recall::Service> index_;
  std::shared_ptr<RecallKicker> kicker_;
  base::CancelFunc stop_;
  std::jthread first_;
};

}  // namespace runner::localserver
