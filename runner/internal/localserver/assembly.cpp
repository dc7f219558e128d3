#include "runner/internal/localserver/assembly.h"

#include <utility>

#include "runner/internal/media/tools.h"

namespace runner::localserver {

Services::~Services() = default;

std::shared_ptr<browserpool::Pool> Services::browsers() const {
  return browsers_ ? browsers_->pool() : nullptr;
}

std::unique_ptr<Services> assembleServices(const base::Context& ctx, const Settings& settings,
                                           const Home& home, const fernhold::LineLogger& log,
                                           const std::shared_ptr<workspace::Manager>& manager,
                                           const AgentTools& agents,
                                           const std::shared_ptr<fleet::Dispatcher>& dispatcher,
                                           ServerOptions& options) {
  std::unique_ptr<Services> s(new Services());
  s->worlds_.emplace(home, options);
  std::string dockerSocket = connectDocker(settings, home, options);
  connectBrains(settings, dockerSocket, options);
  openUsageLedger(settings, home, log, *dispatcher, options);
  openCompanionMemory(settings, home, log, options);
  ControlAccess control = readControlAccess(settings);
  s->journal_.emplace(settings, home, log, control, options);
  joinRooms(settings, control, options);
  loadLanes(settings, home, log, options);
  s->roomSweeper_.emplace(ctx, manager, log);
  wireRouting(*dispatcher, agents, options);
  addEconomyPaths(settings, home, options);
  openTranscripts(settings, home, log, options);
  s->awake_.emplace(settings, home, log, options);
  std::shared_ptr<media::FFmpeg> ffmpeg = buildMediaTools();
  s->backlog_.emplace(ctx, settings, dispatcher, options);
  buildMedia(settings, home, *manager, std::move(ffmpeg), options);
  AssistantMemory assistant = buildAssistantMemory(settings, home, log, control);
  s->recall_.emplace(ctx, settings, home, log, manager->Root, assistant, options);
  openGitHubAccounts(settings, home, log, options);
  s->browsers_.emplace(settings, home, log, options);
  return s;
}

}  // namespace runner::localserver
