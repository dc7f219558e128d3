#pragma once

// Named groups of workspaces, one assignment per workspace, kept in groups.json beside the
// workspaces root.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace runner::workspace {

class Groups {
 public:
  // Nothing is read until the first operation.
  explicit Groups(std::string path) : path_(std::move(path)) {}

  // The workspace's group, or empty text.
  std::string Of(const std::string& id);
  // A copy of all assignments.
  std::map<std::string, std::string> All();
  // Sets the group (trimmed) or, when blank, removes the assignment, then rewrites the file. The
  // change stays in memory even when the write fails.
  base::Status Assign(const std::string& id, const std::string& group);
  // The ids of the workspaces in the id's group, the id included; the id alone without a group.
  std::vector<std::string> Members(const std::string& id);

  const std::string& path() const { return path_; }
  // Bumped by every Assign; reads nothing and waits for nothing.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  void load();

  std::mutex mu_;
  std::string path_;
  std::map<std::string, std::string> a_;
  bool read_ = false;
  // The file held something that did not parse; it is kept aside before the first rewrite.
  bool malformed_ = false;
  std::atomic<uint64_t> changes_{0};
};

// Groups over the groups.json in the folder that contains root.
std::shared_ptr<Groups> newGroups(const std::string& root);

}  // namespace runner::workspace
