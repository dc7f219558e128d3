#pragma once

// The two registries between the block model and the code that runs work: `Router` keeps
// execution lanes by language and runs a block on the lane of its language, checking its declared
// ports on the way in and out; `ClassRouter` keeps the offers of a lane table with one class
// executor per lane id. Both only grow. Each has one read-write lock, never held while a lane
// runs, so a router shared between tasks does not serialise runs.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/lane/contract.h"
#include "core/model/model.h"
#include "core/port/port.h"

namespace core::lane {

inline const base::ErrorKind ErrLaneRegistered{"execution lane already registered"};
inline const base::ErrorKind ErrLaneNotFound{"execution lane not found"};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  base::Status Register(std::shared_ptr<port::Lane> lane);
  base::Result<port::Values> Run(const base::Context& ctx, const model::BlockDef& def,
                                 const port::Values& inputs);
  // The languages held, in byte order.
  std::vector<std::string> Languages() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<port::Lane>> lanes_;
};

// A router holding the lanes, registered in order; the first failure gives no router.
base::Result<std::unique_ptr<Router>> New(std::vector<std::shared_ptr<port::Lane>> lanes);

class ClassRouter {
 public:
  explicit ClassRouter(lane::Preference pref) : pref_(std::move(pref)) {}
  ClassRouter(const ClassRouter&) = delete;
  ClassRouter& operator=(const ClassRouter&) = delete;

  base::Status Register(Offer offer, std::shared_ptr<port::ClassExecutor> executor);
  // A copy of the offers in registration order; none before the first registration.
  std::optional<std::vector<Offer>> Offers() const;
  const lane::Preference& Preference() const { return pref_; }

 private:
  const lane::Preference pref_;
  mutable std::shared_mutex mu_;
  std::vector<Offer> offers_;
  std::map<std::string, std::shared_ptr<port::ClassExecutor>> byLane_;
};

std::unique_ptr<ClassRouter> NewClassRouter(Preference pref);

}  // namespace core::lane
