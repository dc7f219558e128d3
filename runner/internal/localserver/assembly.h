#pragma once

// The local server's services, built in one fixed order between the dispatcher and the server.

#include <memory>
#include <optional>

#include "base/context.h"
#include "fernhold/service.h"
#include "runner/internal/browserpool/pool.h"
#include "runner/internal/fleet/backlog.h"
#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/localserver/local_services.h"
#include "runner/internal/localserver/recall_wiring.h"
#include "runner/internal/wake/keeper.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::localserver {

// What the services leave to take down. Destroying it closes the browser sessions, stops the
// keeper and closes the journal's mirror, in that order, and stops and joins every thread the
// services started (the room and backlog sweeps, the search index's start-up and kicker, the
// task worlds' installs).
class Services {
 public:
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  ~Services();

  // The keeper always exists; it learns the server's busy figure once the server is made.
  wake::Keeper& keeper() { return awake_->keeper(); }
  const std::shared_ptr<fleet::Backlog>& backlog() const { return backlog_->backlog(); }
  // Empty without a home folder.
  std::shared_ptr<browserpool::Pool> browsers() const;

 private:
  friend std::unique_ptr<Services> assembleServices(
      const base::Context& ctx, const Settings& settings, const Home& home,
      const fernhold::LineLogger& log, const std::shared_ptr<workspace::Manager>& manager,
      const AgentTools& agents, const std::shared_ptr<fleet::Dispatcher>& dispatcher,
      ServerOptions& options);
  Services() = default;

  // In the order of the steps that make them, so they go from the last made to the first.
  std::optional<TaskWorlds> worlds_;
  std::optional<JournalPart> journal_;
  std::optional<RoomWorktreeSweeper> roomSweeper_;
  std::optional<StayAwake> awake_;
  std::optional<BacklogSweeper> backlog_;
  std::optional<RecallPart> recall_;
  std::optional<BrowserSessions> browsers_;
};

// Builds every service the settings, the home folder and the machine allow, in their fixed
// order, each appending its options to `options` (which already holds the allowed origins) and
// logging its line at most once; fills the dispatcher's ledger, capacity, router and provider
// snapshots; starts the background tasks on `ctx`. A malformed integer setting ends the process.
std::unique_ptr<Services> assembleServices(const base::Context& ctx, const Settings& settings,
                                           const Home& home, const fernhold::LineLogger& log,
                                           const std::shared_ptr<workspace::Manager>& manager,
                                           const AgentTools& agents,
                                           const std::shared_ptr<fleet::Dispatcher>& dispatcher,
                                           ServerOptions& options);

}  // namespace runner::localserver
