#pragma once

// The local agent hub's routes (its rooms, one room's thread, a post into a room), the seat list
// and the start of a round table. A table runs on a background task of its own; Close stops the
// running tables and waits for them to end.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task_set.h"
#include "runner/internal/agenthub/agenthub.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/roundtable/roundtable.h"

namespace runner::fleet {
class Dispatcher;
}  // namespace runner::fleet

namespace runner::httpapi {

// Round tables running at once, at most; each keeps agent programs busy for minutes.
inline constexpr int kMaxRunningTables = 4;

class HubHttp : public HttpFeature {
 public:
  // Without a dispatcher the built-in chat seats cannot sit down.
  HubHttp(std::shared_ptr<workspace::Manager> m, std::shared_ptr<fleet::Dispatcher> disp);
  ~HubHttp();
  HubHttp(const HubHttp&) = delete;
  HubHttp& operator=(const HubHttp&) = delete;

  std::vector<Route> routes() override;
  void handleHubRooms(W& w, R& r);
  void handleHubThread(W& w, R& r);
  void handleHubSay(W& w, R& r);
  void handleHubSeats(W& w, R& r);
  void handleRoundtable(W& w, R& r);

  // Stops the running tables and joins them. Later tables are refused.
  void Close();
  void close() override { Close(); }

 private:
  friend struct HubSeams;

  // The seats of the names in order (blank names skipped). Harness seats run their readiness
  // check here.
  base::Result<std::vector<roundtable::Seat>> seatsOf(const std::string& ws,
                                                      const std::vector<std::string>& names) const;
  roundtable::Ask builtinAsk(const std::string& name, const std::string& ws) const;
  enum class tableStart { kStarted, kBusy, kUnavailable };
  // Runs the table on a task of its own: kBusy when kMaxRunningTables already run, kUnavailable
  // when the hub is closed or no thread could be made.
  tableStart startTable(roundtable::PostFunc post, roundtable::Request req);

  std::shared_ptr<workspace::Manager> m_;
  std::shared_ptr<fleet::Dispatcher> disp_;
  base::Duration tableLimit_ = std::chrono::minutes(15);

  agenthub::RoomCounter rooms_;
  // Ends with Close: every table's context and every ask derive from it.
  base::Context life_;
  base::CancelFunc endLife_;
  // Tables now running; shared with them, since a table may outlive this object.
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
  // A table holds only what it shares, nothing of this object.
  base::TaskSet tasks_;
};

}  // namespace runner::httpapi
