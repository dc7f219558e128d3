#pragma once

// The runs a server keeps in memory, with the state every run route answers and the plan summary
// that tells, per step, whether its data leaves this machine. Finished runs are swept: those
// started over a day ago, and beyond the 50 newest the oldest. Live runs never are, except one
// left awaiting approval for over a day, which is stopped and swept. Runs that wait for a person
// hold no thread, and only so many of them are taken.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "runner/internal/flowrun/run.h"

namespace runner::flowrun {

// Whether a lane's work leaves the machine, and where to.
struct flowLaneFact {
  std::string egress;  // "leaves" or "stays"
  std::string where;   // empty unless the data leaves
};
using LaneFacts = std::map<std::string, flowLaneFact>;

// One step of the plan summary.
struct flowPlanStep {
  std::string step;
  std::string lane;  // empty when the step has no body
  std::string blade;
  std::string kind;
  std::string egress;  // "leaves", "stays" or "unknown"
  std::string where;
};

// What every run route answers and the stream carries.
struct flowState {
  std::string id;
  std::string name;
  std::string ws;
  std::vector<flowPlanStep> plan;
  std::string status;
  std::vector<StepState> steps;
};

base::json::Value toJSON(const flowPlanStep& s);
// id, name and ws are left out when empty; plan and steps are always lists.
base::json::Value toJSON(const flowState& s);

// The plan summary of a run: each plan step's lane, blade and kind, and its lane's fact.
std::vector<flowPlanStep> flowPlanOf(const Run& run, const LaneFacts& facts);

// One started run.
class FlowEntry {
 public:
  FlowEntry(std::shared_ptr<Run> run, std::string name, std::string ws, base::SysTime at,
            std::vector<flowPlanStep> plan, base::Context ctx, base::CancelFunc cancel);

  const std::shared_ptr<Run>& run() const { return run_; }
  const std::string& ws() const { return ws_; }
  base::SysTime at() const { return at_; }
  // The run's own context, from no request; the walk runs under it.
  const base::Context& ctx() const { return ctx_; }
  // Ends when the entry is stopped.
  const base::Context& gone() const { return gone_; }

  // Cancels the run's context; only the first call does anything.
  void stop();
  bool stopped() const { return gone_.done(); }
  // Stopped, or the run has reached a final status.
  bool over() const;
  // A stopped entry whose run has not ended yet reports "cancelled".
  flowState state() const;

 private:
  std::shared_ptr<Run> run_;
  std::string name_;
  std::string ws_;
  base::SysTime at_;
  std::vector<flowPlanStep> plan_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Context gone_;
  base::CancelFunc fireGone_;
  std::once_flag once_;
};

// True for "ok", "failed" and "cancelled".
bool finalStatus(std::string_view status);

// Live runs that wait for a person, for their approval or an answer, at most; past it a new run
// is refused with kTooManyWaiting.
inline constexpr size_t kMaxWaitingFlowRuns = 300;
inline const base::ErrorKind kTooManyWaiting{"too many flow runs wait for a person"};

class FlowRuns {
 public:
  using Clock = std::function<base::SysTime()>;
  explicit FlowRuns(
      Clock now = [] { return std::chrono::system_clock::now(); },
      size_t maxWaiting = kMaxWaitingFlowRuns)
      : now_(std::move(now)), maxWaiting_(maxWaiting) {}

  // Sweeps, then keeps the entry under the id; kTooManyWaiting, keeping nothing, when
  // maxWaiting runs wait for a person already.
  base::Status put(const std::string& id, std::shared_ptr<FlowEntry> entry);
  // Does not sweep.
  std::shared_ptr<FlowEntry> get(const std::string& id) const;
  // Sweeps; oldest start first.
  std::vector<std::shared_ptr<FlowEntry>> all();
  // Stops every entry; they stay listed.
  void closeAll();

 private:
  void sweep();  // under mu_

  Clock now_;
  const size_t maxWaiting_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FlowEntry>> entries_;
};

}  // namespace runner::flowrun
