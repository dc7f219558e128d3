#pragma once

// GET and POST /groups: the workspace groups.

#include <memory>

#include "runner/internal/workspace/handler.h"

namespace runner::workspace {

class Groups;

class GroupsHttp {
 public:
  GroupsHttp(std::shared_ptr<Manager> m, std::shared_ptr<Groups> groups)
      : m_(std::move(m)), groups_(std::move(groups)) {}

  void handleGroupsGet(W& w, R& r);
  void handleGroupsSet(W& w, R& r);

 private:
  std::shared_ptr<Manager> m_;
  std::shared_ptr<Groups> groups_;
};

}  // namespace runner::workspace
