#pragma once

// The maps of every repository root the runner has been asked about, held in memory: built from
// the skeleton on first demand, restored from map.json after a restart, grown by expansions and
// judged afresh on every read. One lock guards them all; it is never held across a walk, a file,
// a language-server request or resolution, so a slow root holds no other back.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/model/model.h"
#include "runner/internal/importer/map_types.h"
#include "runner/internal/importer/pool.h"

namespace runner::importer {

// The most nodes one expansion adds; the rest are counted in the map's truncated figure.
inline constexpr size_t kExpandCap = 500;

class Service;
using ServiceOption = std::function<void(Service&)>;

class Service {
 public:
  explicit Service(Registry probes) : probes_(std::move(probes)) {}
  ~Service() { Close(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Surveys the root afresh from its skeleton, dropping every expansion, and saves the map.
  base::Result<Map> Import(const base::Context& ctx, const std::string& root);
  // From memory, else map.json merged with a fresh skeleton, else Import.
  base::Result<Map> Current(const base::Context& ctx, const std::string& root);
  // The node one level deeper through its language's probe; a missing or failing probe still
  // answers the map.
  base::Result<Map> Expand(const base::Context& ctx, const std::string& root,
                           const std::string& id);
  // Records the user's verdict in the root's decisions file (texts stored as given).
  base::Result<Map> Decide(const base::Context& ctx, const std::string& root,
                           const std::string& node, const std::string& side, const std::string& why,
                           const std::string& by, const std::string& at);
  // The judged part of the current map as blocks.
  base::Result<core::model::BlockGraph> Blocks(const base::Context& ctx, const std::string& root);

  // Kept under the cleaned root, in memory only.
  std::optional<std::vector<Group>> Groups(const std::string& root);
  void SetGroups(const std::string& root, std::vector<Group> groups);

  // Runs the closers once.
  void Close();

 private:
  friend ServiceOption WithCloser(std::function<void()> fn);

  std::shared_ptr<Survey> surveyOf(const std::string& root);
  base::Status remember(const std::string& root);
  bool restore(const std::string& root);
  base::Result<Map> resolve(const std::string& root);

  Registry probes_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Survey>> surveys_;
  std::optional<std::map<std::string, std::vector<Group>>> groups_;
  std::vector<std::function<void()>> closers_;
};

ServiceOption WithCloser(std::function<void()> fn);

std::unique_ptr<Service> NewService(Registry probes,
                                    const std::vector<ServiceOption>& options = {});

// An incoming node takes the place of the one held under its id, unless that one is expanded and
// the incoming one is not: then the held one stays and only takes the incoming path, language
// and name where those are not empty.
void mergeNode(Survey& s, Node n);

// Projection of a map: every pure or effect node a block, edges between blocks its refs, and the
// package nearest the root the graph's root.
core::model::BlockGraph Project(const std::string& graphID, const std::vector<Node>& nodes,
                                const std::vector<Edge>& edges);
core::model::BlockDef blockFor(const Node& n,
                               std::optional<std::vector<core::model::BlockRef>> refs);
std::string rootOf(const std::vector<Node>& nodes,
                   const std::map<std::string, const Node*>& blocks);

}  // namespace runner::importer
