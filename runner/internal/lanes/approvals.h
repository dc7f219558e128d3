#pragma once

// The human lane and its approval queue. A human lane turns a block into an approval request and
// waits for a person's verdict, which the approvals endpoints deliver. A queue with a store keeps
// its open requests in a state file, so that requests outlive the runner: one still open when the
// runner stopped comes back as an orphan, since the run that waited on it is gone.

#include <condition_variable>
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
#include "core/model/model.h"
#include "core/port/port.h"

namespace runner::lanes {

struct Request {
  std::string id;  // a decimal number handed out by the queue
  std::string lane;
  std::string who;
  std::string block;
  std::string cls;  // the class of the block's "human.approval" need, "class" in JSON
  std::string subject;
  bool orphaned = false;  // the run behind it did not survive a runner restart

  bool operator==(const Request&) const = default;
};

struct Decision {
  bool approved = false;
  std::string changes;
};

base::json::Value toJSON(const Request& r);
base::json::Value toJSON(const Decision& d);

class Decider {
 public:
  virtual ~Decider();
  virtual base::Result<Decision> Decide(const base::Context& ctx, Request req) = 0;
};

class Human : public core::port::ClassExecutor {
 public:
  std::string LaneID;
  std::string Who;
  std::shared_ptr<Decider> Decide;

  std::string Lane() const override { return LaneID; }
  // Outputs "approved" (the subject, or "" when refused) and "changes" (what the person asks
  // for). No time limit: a request waits for its verdict or the caller's end.
  base::Result<core::port::Values> Run(const base::Context& ctx, const core::model::BlockDef& def,
                                       const core::port::Values& inputs) override;
};

// What a queue keeps between runs.
struct QueueState {
  int64_t next = 0;  // the last id handed out
  std::vector<Request> open;
};

class QueueStore {
 public:
  virtual ~QueueStore();
  virtual base::Result<QueueState> Load() = 0;
  virtual base::Status Save(const QueueState& state) = 0;
};

// One state file, written through "<path>.tmp" and a rename. Content that does not read as a
// state is set aside as "<path>.bad", so the first save does not destroy what a person may want
// to look at.
class FileQueueStore : public QueueStore {
 public:
  explicit FileQueueStore(std::string path) : path_(std::move(path)) {}
  base::Result<QueueState> Load() override;
  base::Status Save(const QueueState& state) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::mutex mu_;
};

std::shared_ptr<FileQueueStore> NewFileQueueStore(std::string path);

using OnFail = std::function<void(const base::Error&)>;

class Queue : public Decider {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Blocks until the request is answered or the context ends.
  base::Result<Decision> Decide(const base::Context& ctx, Request req) override;
  // The orphans in idLess order, then the waiting requests by id; copies.
  std::vector<Request> Pending() const;
  // Succeeds only once the waiting run has taken the verdict.
  base::Status Answer(std::string_view id, bool approved, std::string_view changes);

 private:
  friend std::shared_ptr<Queue> NewPersistentQueue(std::shared_ptr<QueueStore> store,
                                                   OnFail onFail);
  struct Entry {
    int64_t seq = 0;
    Request req;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Decision> offered;
    bool taken = false;
    bool gone = false;
  };

  std::vector<Request> pendingLocked() const;
  void persist();

  mutable std::mutex mu_;
  int64_t next_ = 0;
  std::map<std::string, std::shared_ptr<Entry>> waiting_;
  std::map<std::string, Request> orphans_;
  std::shared_ptr<QueueStore> store_;
  OnFail onFail_;
  // Snapshots are numbered under mu_; only a snapshot newer than the last saved one is saved,
  // so the store always ends with the newest.
  uint64_t snapshots_ = 0;
  std::mutex saveMu_;
  uint64_t saved_ = 0;
};

std::shared_ptr<Queue> NewQueue();
// A queue filled from the store: its open requests come back as orphans, and ids go on after its
// `next`. A store that cannot be read is told to onFail and the queue starts empty.
std::shared_ptr<Queue> NewPersistentQueue(std::shared_ptr<QueueStore> store, OnFail onFail);

// Whole decimal numbers compare as numbers, anything else byte by byte: 9, 10, x.
bool idLess(std::string_view a, std::string_view b);

// The lane id with every character other than an ASCII letter, digit, "-" or "_" written as one
// "-" ("lane" for an empty id); an id that had to be written so, or was empty, ends in "." and 12
// hex digits of its SHA-256, so that no two ids share a name.
std::string safeFileName(std::string_view laneID);

// approvals-<safeFileName>.json in the folder .vemora of `home`, given by the caller; empty means
// there is none.
base::Result<std::string> DefaultQueuePath(std::string_view laneID, std::string_view home);

}  // namespace runner::lanes
