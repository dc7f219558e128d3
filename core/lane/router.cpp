#include "core/lane/router.h"

#include <mutex>

namespace core::lane {

namespace {

bool declared(const std::vector<model::Port>& ports, const std::string& name) {
  for (const auto& p : ports) {
    if (p.Name == name) return true;
  }
  return false;
}

}  // namespace

base::Status Router::Register(std::shared_ptr<port::Lane> lane) {
  if (!lane) return base::fail(base::Error("execution lane adapter is nil"));
  std::string language = lane->Language();
  std::unique_lock lock(mu_);
  if (lanes_.contains(language)) {
    return base::fail(
        base::errorf(ErrLaneRegistered, "{}: {}", ErrLaneRegistered.text(), base::quote(language)));
  }
  lanes_.emplace(std::move(language), std::move(lane));
  return {};
}

base::Result<port::Values> Router::Run(const base::Context& ctx, const model::BlockDef& def,
                                       const port::Values& inputs) {
  std::shared_ptr<port::Lane> lane;
  {
    std::shared_lock lock(mu_);
    auto it = lanes_.find(def.Language);
    if (it != lanes_.end()) lane = it->second;
  }
  if (!lane) {
    return base::fail(
        base::errorf(ErrLaneNotFound, "{}: {}", ErrLaneNotFound.text(), base::quote(def.Language)));
  }
  const auto& in = model::orEmpty(def.Inputs);
  for (const auto& [name, value] : inputs) {
    if (!declared(in, name)) {
      return base::fail(
          base::errorf("block {} received undeclared input {}", def.ID, base::quote(name)));
    }
  }
  for (const auto& p : in) {
    if (p.Required && !inputs.contains(p.Name)) {
      return base::fail(
          base::errorf("block {} missing required input {}", def.ID, base::quote(p.Name)));
    }
  }
  auto outputs = lane->Run(ctx, def, inputs);
  if (!outputs) return base::fail(std::move(outputs.error()));
  const auto& out = model::orEmpty(def.Outputs);
  for (const auto& p : out) {
    if (!outputs->contains(p.Name)) {
      return base::fail(
          base::errorf("block {} produced no declared output {}", def.ID, base::quote(p.Name)));
    }
  }
  for (const auto& [name, value] : *outputs) {
    if (!declared(out, name)) {
      return base::fail(
          base::errorf("block {} produced undeclared output {}", def.ID, base::quote(name)));
    }
  }
  return outputs;
}

std::vector<std::string> Router::Languages() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(lanes_.size());
  for (const auto& [language, lane] : lanes_) out.push_back(language);
  return out;
}

base::Result<std::unique_ptr<Router>> New(std::vector<std::shared_ptr<port::Lane>> lanes) {
  auto r = std::make_unique<Router>();
  for (auto& l : lanes) {
    if (auto st = r->Register(std::move(l)); !st) return base::fail(std::move(st.error()));
  }
  return r;
}

base::Status ClassRouter::Register(Offer offer, std::shared_ptr<port::ClassExecutor> executor) {
  if (!executor) {
    return base::fail(base::errorf("lane {}: executor adapter is nil", base::quote(offer.ID)));
  }
  std::string served = executor->Lane();
  if (served != offer.ID) {
    return base::fail(base::errorf("lane offer {} does not match its adapter {}",
                                   base::quote(offer.ID), base::quote(served)));
  }
  std::unique_lock lock(mu_);
  if (byLane_.contains(offer.ID)) {
    return base::fail(
        base::errorf(ErrLaneRegistered, "{}: {}", ErrLaneRegistered.text(), base::quote(offer.ID)));
  }
  byLane_.emplace(offer.ID, std::move(executor));
  offers_.push_back(std::move(offer));
  return {};
}

std::optional<std::vector<Offer>> ClassRouter::Offers() const {
  std::shared_lock lock(mu_);
  if (offers_.empty()) return std::nullopt;
  return offers_;
}

std::unique_ptr<ClassRouter> NewClassRouter(Preference pref) {
  return std::make_unique<ClassRouter>(std::move(pref));
}

}  // namespace core::lane
