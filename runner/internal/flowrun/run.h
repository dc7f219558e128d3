#pragma once

// One flow pair run as a Run: planned once at its start, it waits for a person's approval and is
// then walked by one background task, step after step in plan order, each step on the lane its
// run-file body names. A step's inputs come from the values of the steps before it; a lane that
// asks for a person parks the whole run until an answer arrives. Every change is one entry of a
// numbered event log that followers read, and the settled run leaves one line in the journal.
// A run only executes lanes, never the contract's builtin bodies. A run that waits for a person,
// for its approval or for an answer, is a record and holds no thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_set.h"
#include "base/timefmt.h"
#include "core/plan/plan.h"
#include "runner/internal/flowfile/flowfile.h"
#include "runner/internal/journal/event.h"

namespace runner::flowrun {

// Where a settled run leaves its line.
using Appender = std::function<base::Status(const journal::Event&)>;

struct Options {
  std::string Dir;   // the project folder the lanes run in, named by the journal line
  std::string ID;    // empty: one is made
  Appender Journal;  // may be empty
};

// A record of values, never changed once stored, so the steps handed out and every event of the
// log share it instead of copying a large output again and again. Null when absent.
using Record = std::shared_ptr<const base::json::Value>;

// One step of a run.
struct StepState {
  std::string Step;
  std::string Lane;  // empty when the run file has no body for the step
  std::string Status;
  std::string Reason;
  Record Inputs;  // keyed by input port name
  Record Values;  // keyed by output name
  std::string Ask;
};

// One entry of a run's event log.
struct Event {
  int64_t Seq = 0;
  base::SysTime At;
  std::string Run;
  std::string Status;  // the run's, after the change
  std::optional<StepState> Step;
};

base::json::Value toJSON(const StepState& s);
base::json::Value toJSON(const Event& e);

// What a lane is given for one step.
struct In {
  std::string Step;
  flowfile::Body Body;
  Record Inputs;  // null when the step has no wired inputs
  std::string Dir;
  std::vector<std::string> Outs;  // the block's declared output names, in contract order
};

// What a lane answers.
struct Out {
  std::optional<base::json::Value> Values;  // absent: the lane gave none
  bool Failed = false;                      // the lane ran and the step failed
  std::string Reason;
  bool Waiting = false;  // the step waits for a person's answer
};

class Lane {
 public:
  virtual ~Lane() = default;
  virtual std::string ID() const = 0;
  virtual base::Result<Out> Run(const base::Context& ctx, const In& in) = 0;
};

// Looked up by the id a step's body names, never by the lane's own ID.
using Lanes = std::map<std::string, std::shared_ptr<Lane>>;

class Run {
 public:
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // Ends the walk (as a cancellation) and waits for it.
  ~Run();

  const std::string& ID() const { return id_; }
  std::string Status() const;
  // A copy; the records inside are shared.
  std::vector<StepState> Steps() const;
  // The events from `from` (clamped into the log) to its end and the signal that ends at the
  // next recorded change, both in one hold of the lock, so a follower misses nothing.
  std::pair<std::vector<Event>, base::Context> Follow(int64_t from) const;
  // Ends once, when the run has settled and its journal line is written.
  base::Context Done() const { return done_; }
  // Starts the walk; `ctx` is the run's cancellation.
  base::Status Approve(const base::Context& ctx);
  // Hands the values of the waiting step to the run and resumes it.
  base::Status Answer(const std::string& step, const base::json::Value& values);

  const flowfile::Pair& Pair() const { return pair_; }
  const core::plan::Plan& Plan() const { return plan_; }

 private:
  friend base::Result<std::shared_ptr<Run>> Start(flowfile::Pair pair, Lanes lanes, Options opt);
  Run(flowfile::Pair pair, Lanes lanes, Options opt, core::plan::Plan plan, std::string id);

  // ---- under mu_ ----
  void record(const StepState* step);
  void mark(size_t i, std::string status, std::string reason,
            std::optional<base::json::Value> values);
  int indexOf(std::string_view step) const;
  const base::json::Value* valuesOf(std::string_view step) const;
  base::Result<Record> gather(size_t i);
  std::optional<std::string> upstreamSkipped(size_t i) const;
  std::optional<std::string> declined(const flowfile::Body& body) const;

  // ---- the walk ----
  // Walks the steps from `from` on, on a task of its own, and settles the run unless it parked.
  void walkFrom(size_t from);
  // The final status; none when the run parked on a step.
  std::optional<std::string> chain(const base::Context& ctx, size_t from);
  // Parks the run on step i, so that an answer or the run's end walks on from the next step;
  // "cancelled" when the run's context has ended already.
  std::optional<std::string> park(const base::Context& ctx, size_t i,
                                  std::optional<base::json::Value> values);
  // The run's context ended: a parked run settles.
  void onCancelled();
  void settle(const std::string& status);

  const std::string id_;
  const flowfile::Pair pair_;
  const Lanes lanes_;
  const Options opt_;
  const core::plan::Plan plan_;

  mutable std::mutex mu_;
  std::string status_;
  std::vector<StepState> steps_;
  std::vector<Event> log_;
  base::Context changed_;
  base::CancelFunc fireChanged_;
  int waiting_ = -1;
  // Parked on step waiting_: the first answer, or the end of the run's context, walks on from
  // resumeAt_.
  bool parked_ = false;
  size_t resumeAt_ = 0;
  bool anyFailed_ = false;

  base::Context done_;
  base::CancelFunc fireDone_;
  // Set by Approve, before the walk starts; fixed from then on.
  base::Context walkCtx_;
  base::CancelFunc cancelWalk_;
  base::CancelRegistration onCancelled_;
  base::TaskSet walks_;
};

// Plans the pair against its lane table and makes a run awaiting approval; starts nothing.
// Fails ("plan: ...") only when the plan fails.
base::Result<std::shared_ptr<Run>> Start(flowfile::Pair pair, Lanes lanes, Options opt);

// "run-" and 16 hexadecimal digits from the secure random source.
std::string newRunID();

}  // namespace runner::flowrun
