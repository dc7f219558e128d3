#include "runner/internal/workspace/groups.h"

#include <cerrno>
#include <cstdio>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "runner/internal/gitops/gitcmd.h"

namespace runner::workspace {

std::shared_ptr<Groups> newGroups(const std::string& root) {
  return std::make_shared<Groups>(base::fs::join(base::fs::dirName(root), "groups.json"));
}

void Groups::load() {
  if (read_) return;
  read_ = true;
  a_.clear();
  auto text = base::fs::readFile(path_, 16u << 20);
  if (!text) {
    // A file that exists but cannot be read must not be replaced by a smaller table unseen.
    malformed_ = !text.error().is(base::kNotExist);
    return;
  }
  auto parsed = base::json::parse(*text);
  if (!parsed) {
    malformed_ = true;
    return;
  }
  base::json::Value v = std::move(*parsed);
  if (!v.is_object()) {
    malformed_ = true;
    return;
  }
  auto it = v.find("assignments");
  if (it == v.end() || it->is_null()) return;
  if (!it->is_object()) {
    malformed_ = true;
    return;
  }
  std::map<std::string, std::string> got;
  for (auto& [k, val] : it->items()) {
    if (!val.is_string()) {
      malformed_ = true;
      return;
    }
    got[k] = val.get<std::string>();
  }
  a_ = std::move(got);
}

std::string Groups::Of(const std::string& id) {
  std::lock_guard lock(mu_);
  load();
  auto it = a_.find(id);
  return it == a_.end() ? "" : it->second;
}

std::map<std::string, std::string> Groups::All() {
  std::lock_guard lock(mu_);
  load();
  return a_;
}

base::Status Groups::Assign(const std::string& id, const std::string& group) {
  std::lock_guard lock(mu_);
  load();
  std::string g = base::trim(group);
  if (g.empty()) {
    a_.erase(id);
  } else {
    a_[id] = g;
  }
  changes_.fetch_add(1, std::memory_order_release);
  if (auto st = base::fs::makeDirAll(base::fs::dirName(path_), 0755); !st) return st;
  if (malformed_) {
    // What the user had is kept beside the new table rather than lost.
    if (::rename(path_.c_str(), (path_ + ".bad").c_str()) != 0 && errno != ENOENT) {
      return base::fail(base::sysError("keep malformed " + path_, errno));
    }
    malformed_ = false;
  }
  base::json::Value assignments = base::json::Value::object();
  for (const auto& [k, v] : a_) assignments[k] = v;  // std::map: ascending ids
  base::json::Value file = base::json::Value::object();
  file["assignments"] = std::move(assignments);
  // Through a temporary file and a rename: a crash mid-write must not empty the table.
  return base::fs::writeFileAtomic(path_, base::json::encodeIndent(file), 0600);
}

std::vector<std::string> Groups::Members(const std::string& id) {
  std::lock_guard lock(mu_);
  load();
  auto it = a_.find(id);
  if (it == a_.end() || it->second.empty()) return {id};
  std::vector<std::string> out;
  for (const auto& [k, v] : a_) {
    if (v == it->second) out.push_back(k);
  }
  return out;
}

}  // namespace runner::workspace
