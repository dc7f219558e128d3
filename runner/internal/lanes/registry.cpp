#include "runner/internal/lanes/registry.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "fmt/format.h"
#include "runner/internal/lanes/command.h"
#include "runner/internal/lanes/model.h"

namespace runner::lanes {

LaneView::~LaneView() = default;

std::vector<core::lane::Offer> Registry::Offers() const {
  auto offers = router_->Offers();
  return offers ? std::move(*offers) : std::vector<core::lane::Offer>{};
}

std::vector<core::lane::Exposure> Registry::Map(const core::model::BlockGraph& graph) const {
  return core::lane::Map(graph, Offers(), Preference());
}

base::Result<std::shared_ptr<Registry>> BuildWith(const Config& config, const Getenv& settings,
                                                  OnUsage onUsage, const StoreFor& storeFor,
                                                  const OnFail& onFail) {
  auto violations = Validate(config);
  if (!violations.empty()) {
    return base::fail(
        base::errorf("lane config violates its laws:\n  {}", fmt::join(violations, "\n  ")));
  }
  auto read = [&](std::string_view name) -> std::string {
    return settings ? settings(name) : std::string();
  };
  // No command lane sees a key that a model lane of the same table is given.
  std::vector<std::string> hidden = config.KeyVariables();

  auto router = core::lane::NewClassRouter(config.Preference());
  lanes::HumanQueues queues;
  for (const auto& l : config.lanes) {
    std::shared_ptr<core::port::ClassExecutor> exec;
    if (l.driver == "human") {
      std::shared_ptr<QueueStore> store = storeFor ? storeFor(l.id) : nullptr;
      auto q = store ? NewPersistentQueue(std::move(store), onFail) : NewQueue();
      queues[l.id] = q;
      auto h = std::make_shared<Human>();
      h->LaneID = l.id;
      h->Who = l.who;
      h->Decide = q;
      exec = std::move(h);
    } else if (l.driver == "command") {
      auto c = std::make_shared<Command>();
      c->LaneID = l.id;
      c->Argv = l.command;
      c->Hidden = hidden;
      c->Timeout = std::chrono::seconds(l.timeoutSeconds);
      c->OnUsage = onUsage;
      exec = std::move(c);
    } else if (l.driver == "openai-http") {
      auto m = std::make_shared<HTTPModel>();
      m->LaneID = l.id;
      m->Endpoint = l.endpoint;
      m->Model = l.model;
      m->APIKey = l.apiKeyEnv.empty() ? "" : read(l.apiKeyEnv);
      m->Timeout = std::chrono::seconds(l.timeoutSeconds);
      m->OnUsage = onUsage;
      exec = std::move(m);
    } else {
      return base::fail(base::errorf("lane {}: unknown driver {}", l.id, base::quote(l.driver)));
    }
    if (auto r = router->Register(l.Offer(), std::move(exec)); !r) return base::fail(r.error());
  }
  return std::make_shared<Registry>(std::move(router), config, std::move(queues));
}

base::Result<std::shared_ptr<Registry>> Build(const Config& config, const Getenv& settings) {
  return BuildWith(config, settings, {}, {}, {});
}

namespace {

StoreFor fileStoresUnder(std::string home, std::function<void(const std::string& line)> log) {
  auto taken = std::make_shared<std::set<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  return [home = std::move(home), log = std::move(log), taken,
          mu](std::string_view laneID) -> std::shared_ptr<QueueStore> {
    auto path = DefaultQueuePath(laneID, home);
    if (!path) {
      if (log) log(fmt::format("approvals stay in memory: {}", path.error()));
      return nullptr;
    }
    std::lock_guard lock(*mu);
    if (!taken->insert(*path).second) {
      // Two lanes in one file would read each other's requests back as their own.
      if (log) {
        log(fmt::format("approvals stay in memory: lane {} would share {} with another lane",
                        base::quote(laneID), *path));
      }
      return nullptr;
    }
    return NewFileQueueStore(*path);
  };
}

}  // namespace

StoreFor FileStores(std::string home, std::function<void(const std::string& line)> log) {
  return fileStoresUnder(std::move(home), std::move(log));
}

}  // namespace runner::lanes
