#pragma once

// The feature map routes: read a workspace's feature document, survey it afresh (and have a
// model name what the survey made up), show its drift, declare or undeclare a feature by hand,
// and run the survey as a background job whose status clients poll.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/task_set.h"
#include "runner/internal/features/doc.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

using IndexPhase = std::string;
inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseSurveying = "surveying";
inline constexpr std::string_view kPhaseNaming = "naming";
inline constexpr std::string_view kPhaseDone = "done";
inline constexpr std::string_view kPhaseError = "error";

// The latest index job of one workspace.
struct IndexStatus {
  IndexPhase Phase{kPhaseIdle};
  int64_t Parts = 0;        // features at every depth
  int64_t Named = 0;        // of them, those not "inferred"
  std::string NamedBy{};    // a digest::Source
  std::string Note{};       // why nothing was named
  std::string Error{};      // why the job failed
  std::string StartedAt{};  // RFC 3339
  std::string FinishedAt{};

  bool operator==(const IndexStatus&) const = default;
};

base::json::Value toJSON(const IndexStatus& s);

// The jobs' records by workspace folder; they live as long as the runner or their folder and are
// never stored.
class IndexJobs {
 public:
  // A copy of the folder's record; the idle record when it has none.
  IndexStatus status(const std::string& dir) const;
  // A copy of the record, and whether a new job may start: not while one is surveying or
  // naming. When it may, a "surveying" record started at `now` replaces the old one, and the
  // finished records of folders that no longer exist are dropped.
  std::pair<IndexStatus, bool> begin(const std::string& dir, const std::string& now);
  void update(const std::string& dir, const std::function<void(IndexStatus&)>& change);

 private:
  mutable std::mutex mu_;
  std::map<std::string, IndexStatus, std::less<>> by_;
};

// One mutex per folder, held around every load, change and save of its features.yaml. A folder's
// entry lives only while someone holds or waits for it, so the table does not keep every folder
// the runner ever touched.
class folderLocks {
 public:
  class Held {
   public:
    Held(Held&&) = delete;
    ~Held();

   private:
    friend class folderLocks;
    Held(folderLocks& table, std::string dir, std::shared_ptr<std::mutex> mu);
    folderLocks& table_;
    std::string dir_;
    std::shared_ptr<std::mutex> mu_;
    std::unique_lock<std::mutex> lk_;
  };

  // Waits for the folder's lock and holds it until the result goes.
  Held hold(const std::string& dir);
  // Folders with a holder or a waiter.
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> by_;
};

// Features at every depth, and those among them whose source is not "inferred".
int64_t countFeatures(const features::Doc& d);
int64_t countNamed(const features::Doc& d);

// The current local time as RFC 3339 in whole seconds.
std::string nowStamp();

class FeaturesHttp : public HttpFeature {
 public:
  // `claude` is the agent program the runner resolved at start; jobs run on `tasks`, whose stop
  // request ends their context, and count on `busy`.
  FeaturesHttp(std::shared_ptr<workspace::Manager> m, std::shared_ptr<IndexJobs> jobs,
               busyMeter& busy, base::TaskSet& tasks, std::string claude)
      : m_(std::move(m)),
        jobs_(std::move(jobs)),
        busy_(busy),
        tasks_(tasks),
        claude_(std::move(claude)) {}

  std::vector<Route> routes() override;
  void handleFeatures(W& w, R& r);
  void handleFeaturesDrift(W& w, R& r);
  void handleFeaturesDeclare(W& w, R& r);
  void handleFeaturesIndex(W& w, R& r);

  // The job: survey, name, save, each step written to the folder's record.
  void runIndex(const base::Context& ctx, const std::string& dir);

 private:
  // A step of a re-survey that failed: the answer's status and code, and the text.
  struct stepError {
    int status;
    std::string code;
    std::string message;
  };
  struct surveyed {
    features::Doc doc;
    std::string source;  // who named it; "none" with the reason in `note` otherwise
    std::string note;
  };
  base::Result<features::Doc> loadLocked(const std::string& dir);
  // Saves the surveyed document with the declarations stored now, under the folder's lock.
  std::expected<features::Doc, stepError> saveSurveyed(const std::string& dir,
                                                       const features::Doc& doc);
  surveyed name(const base::Context& ctx, features::Doc doc);

  std::shared_ptr<workspace::Manager> m_;
  std::shared_ptr<IndexJobs> jobs_;
  busyMeter& busy_;
  base::TaskSet& tasks_;
  std::string claude_;
  folderLocks locks_;
};

}  // namespace runner::httpapi
