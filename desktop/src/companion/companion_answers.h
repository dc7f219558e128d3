#pragma once

// Answer bodies of the runner's companion, workspace, statistics and journal routes, written as
// the runner writes them, for the fake runner of the companion tests.

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace desktop::companion::answers {

// `/companion/status`: `agents`, `agentsAgeMs`, `management`, `ok`.
std::string companion_status(const base::json::Value& agents,
                             const base::json::Value& management = base::json::Value::object(),
                             bool ok = true);
// One `agents` entry.
base::json::Value capability(bool installed, bool authenticated, const std::string& version = {});

struct WorkspaceRow {
  WorkspaceRow(std::string id, std::string path, std::string branch = "main", bool dirty = false)
      : id(std::move(id)), path(std::move(path)), branch(std::move(branch)), dirty(dirty) {}
  std::string id;
  std::string path;
  std::string branch;
  bool dirty;
};
std::string workspaces(const std::vector<WorkspaceRow>& rows);

struct SessionRow {
  SessionRow(std::string sid, bool waiting = false, bool attached = false,
             std::string cmd = "shell", std::string scope = {})
      : sid(std::move(sid)),
        waiting(waiting),
        attached(attached),
        cmd(std::move(cmd)),
        scope(std::move(scope)) {}
  std::string sid;
  bool waiting;
  bool attached;
  std::string cmd;
  std::string scope;
};
// `/stats` with the machine figures and the session rows.
std::string stats(const std::vector<SessionRow>& rows);

// `/journal/sessions` with one claude session per project (empty: no `project` member).
std::string journal_sessions(const std::vector<std::string>& projects);

}  // namespace desktop::companion::answers
