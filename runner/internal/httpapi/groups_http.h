#pragma once

// GET and POST /groups: the workspace groups.

#include <memory>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::workspace {
class Groups;
}  // namespace runner::workspace

namespace runner::httpapi {

class GroupsHttp : public HttpFeature {
 public:
  GroupsHttp(std::shared_ptr<workspace::Manager> m, std::shared_ptr<workspace::Groups> groups)
      : m_(std::move(m)), groups_(std::move(groups)) {}

  std::vector<Route> routes() override;
  void handleGroupsGet(W& w, R& r);
  void handleGroupsSet(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
  std::shared_ptr<workspace::Groups> groups_;
};

}  // namespace runner::httpapi
