#pragma once

// Local code review: a record per review that the IDE polls while the review reads a diff, runs
// the checks its modules call for, applies the repository rules and asks the model reviewer;
// started by hand or after a push. Reviews live in memory only, at most 20 at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_set.h"
#include "runner/internal/review/review_checks.h"
#include "runner/internal/review/review_judges.h"
#include "runner/internal/workspace/script_run.h"

namespace runner::review {

struct Review {
  std::string id;
  std::string scope;  // "working" or "branch"
  std::string stage;  // "diff", "harness", "arch", "brain", then "done", "failed" or "stopped"
  std::string note;
  std::vector<HarnessOutcome> harness;    // null in JSON while empty
  std::vector<ArchViolation> violations;  // null in JSON while empty
  std::vector<std::string> uncovered;
  int skipped = 0;
  std::string answer;
  std::string via;
  std::string error;
  int64_t startedAt = 0;  // Unix milliseconds
  int64_t endedAt = 0;
  std::vector<std::string> files;
  std::string head;
  std::string trigger;  // "human" or "push"

  base::json::Value toJSON() const;
};

bool isRunningStage(std::string_view stage);

// One review; the record is read and changed only under its lock.
class reviewState {
 public:
  reviewState(Review meta, base::CancelFunc cancel)
      : meta_(std::move(meta)), cancel_(std::move(cancel)) {}

  void set(const std::function<void(Review&)>& change);
  Review snapshot() const;
  // Ends the review's context; the run reacts on its own task.
  void cancel() const;

 private:
  mutable std::mutex mu_;
  Review meta_;
  base::CancelFunc cancel_;
};

// The reviews of every workspace. Its lock is always taken before a review's.
class reviews {
 public:
  static constexpr size_t kKeep = 20;

  void add(std::shared_ptr<reviewState> st);
  std::shared_ptr<reviewState> get(const std::string& id) const;
  // Newest first.
  std::vector<Review> list() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<reviewState>, std::less<>> byID_;
  std::vector<std::string> order_;
};

// ---- settings ----

struct ReviewSettings {
  bool onPush = false;
  bool shared = false;
};

// ".vemora/review.json" of the workspace; all false when missing or malformed.
ReviewSettings readReviewSettings(const std::string& dir);
base::Status writeReviewSettings(const std::string& dir, bool onPush, bool shared);
// The workspace's .gitignore has the line ".vemora/" or ".vemora".
bool gitignoreHasReview(const std::string& dir);

// Whether the user of this machine saved reviews after a push for the workspace, in the consent
// file of the folder .vemora of `home` (the home folder given by the caller; empty: none). A
// committed settings file alone never runs a project's scripts and sends its diff away.
bool pushReviewConsented(const std::string& home, const std::string& dir);
base::Status recordPushConsent(const std::string& home, const std::string& dir, bool onPush);

// ---- runs ----

inline constexpr auto kReviewLimit = std::chrono::minutes(30);

struct ReviewDeps {
  std::shared_ptr<reviews> registry;
  std::shared_ptr<reviewCache> cache;
  std::shared_ptr<workspace::ScriptRuns> scripts;
  std::string claude;  // the claude program; empty when the machine has none
  // The environment of a check run in a folder, given the caller's (empty: the runner's own,
  // cleaned); none passes the entries unchanged.
  std::function<std::vector<std::string>(const std::string& folder, std::vector<std::string>)>
      worldEnv{};
  // The home folder, where the push consents are kept; empty: none.
  std::string home{};
};

class ReviewService {
 public:
  explicit ReviewService(ReviewDeps deps) : deps_(std::move(deps)) {}
  ReviewService(const ReviewService&) = delete;
  ReviewService& operator=(const ReviewService&) = delete;
  ~ReviewService() { close(); }

  // Registers the review and starts its run on a task of its own, on a context of its own.
  std::shared_ptr<reviewState> startReview(const std::string& dir, const std::string& scope,
                                           bool full);
  // After a successful push, with the upstream's commit noted before it: starts a review of the
  // pushed commits when the workspace asks for one and the user agreed on this machine.
  void reviewAfterPush(const std::string& dir, const std::optional<std::string>& tipBefore);

  HarnessOutcome runCheck(const base::Context& ctx, const std::string& ws, const HarnessPick& pick);
  bool reviewRunning() const;
  bool reviewedHead(const std::string& head) const;

  reviews& registry() { return *deps_.registry; }
  const std::string& claude() const { return deps_.claude; }
  // Called with the record after each change of a run; set before any review starts.
  void watch(std::function<void(const Review&)> fn) { watch_ = std::move(fn); }

  // Ends every run and waits for it; later starts end at once as failed.
  void close();

 private:
  // Where an after-push review diffs from.
  struct pushed {
    std::string head;
    std::optional<std::string> tipBefore;
  };
  std::shared_ptr<reviewState> start(const std::string& dir, const std::string& scope, bool full,
                                     std::optional<pushed> push);
  void runReview(const base::Context& ctx, const std::shared_ptr<reviewState>& st,
                 const std::string& dir, const std::string& scope, bool full,
                 const std::optional<pushed>& push);
  void set(const std::shared_ptr<reviewState>& st, const std::function<void(Review&)>& change);
  // The environment of a command in the folder, the task world's variables laid over when the
  // folder lies in one (none: the runner's own, cleaned).
  std::optional<std::vector<std::string>> withWorldEnv(
      const std::string& folder, std::optional<std::vector<std::string>> extra) const;

  ReviewDeps deps_;
  std::function<void(const Review&)> watch_;

  // Stopping a task cancels its review.
  base::TaskSet tasks_;
};

}  // namespace runner::review
