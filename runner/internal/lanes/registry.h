#pragma once

// The lane table made into the runner's lanes: one class executor per row, registered with a
// class router under the row's offer, and one approval queue per human row.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/lane/contract.h"
#include "core/lane/router.h"
#include "core/model/model.h"
#include "runner/internal/lanes/approvals.h"
#include "runner/internal/lanes/config.h"
#include "runner/internal/lanes/usage.h"

namespace runner::lanes {

// What the workspace server sees of the lane table.
class LaneView {
 public:
  virtual ~LaneView();
  virtual std::vector<core::lane::Exposure> Map(const core::model::BlockGraph& graph) const = 0;
  virtual std::string Name() const = 0;
  virtual std::vector<core::lane::Offer> Offers() const = 0;
  virtual core::lane::Preference Preference() const = 0;
};

using HumanQueues = std::map<std::string, std::shared_ptr<Queue>>;

// The store of a human lane by its id; none keeps that lane's queue in memory.
using StoreFor = std::function<std::shared_ptr<QueueStore>(std::string_view laneID)>;

class Registry : public LaneView {
 public:
  Registry(std::unique_ptr<core::lane::ClassRouter> router, Config config, HumanQueues queues)
      : router_(std::move(router)), config_(std::move(config)), humanQueues_(std::move(queues)) {}

  const lanes::HumanQueues& HumanQueues() const { return humanQueues_; }
  std::vector<core::lane::Offer> Offers() const override;
  std::string Name() const override { return config_.name; }
  core::lane::Preference Preference() const override { return router_->Preference(); }
  std::vector<core::lane::Exposure> Map(const core::model::BlockGraph& graph) const override;

 private:
  std::unique_ptr<core::lane::ClassRouter> router_;
  Config config_;
  lanes::HumanQueues humanQueues_;
};

// Refuses a table that breaks its laws, listing every violation. Every function may be empty:
// an empty settings has no setting set.
base::Result<std::shared_ptr<Registry>> BuildWith(const Config& config, const Getenv& settings,
                                                  OnUsage onUsage, const StoreFor& storeFor,
                                                  const OnFail& onFail);
base::Result<std::shared_ptr<Registry>> Build(const Config& config, const Getenv& settings = {});

// A StoreFor giving each lane a file store at DefaultQueuePath under `home`, given by the caller
// (empty: there is none). A lane without a home folder, or whose file name another lane already
// holds, keeps its queue in memory; `log` is told why.
StoreFor FileStores(std::string home, std::function<void(const std::string& line)> log);

}  // namespace runner::lanes
