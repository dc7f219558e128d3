#pragma once

// A task world: one branch of a repository checked out as a worktree of its own under the
// runner's folder, with an optional compose stack on host ports allocated for it. The record and
// the file that keeps all of them, worlds.json.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace runner::worlds {

inline const base::ErrorKind ErrNoSuchWorld{"no such world"};

struct World {
  std::string id;
  std::string repo;
  std::string branch;
  std::string path;
  std::string project;
  std::map<std::string, int> ports;
  // "up", "down", "asleep" or "failed" once stored; "new" and "creating" only in memory.
  std::string state;
  std::string reason;
  std::string compose;
  // "running", "skipped", "done" or "failed".
  std::string install;
  std::string installTool;
  std::string installReason;
  // Unset (the epoch) until the first Put.
  base::SysTime createdAt{};

  base::json::Value toJSON() const;
  // Members the record does not know are ignored.
  static base::Result<World> fromJSON(const base::json::Value& v);
};

// The id-safe form of a text: simple Unicode lower case, runs of anything but a-z and 0-9 as one
// "-", no "-" at either end.
std::string slug(std::string_view text);

// A fresh record: id, repo, branch and project set, state "new".
World New(std::string_view repo, std::string_view branch);

// True for a text of New's id form: runs of a-z and 0-9 joined by single "-".
bool validID(std::string_view id);

// worlds.json: an array of records in insertion order. Each operation reads the whole file and
// writes it whole under one lock; a file that does not read fails every operation and is never
// overwritten.
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  base::Result<std::vector<World>> List();
  base::Result<World> Get(std::string_view id);
  // Inserts or replaces the first record of the same id. Sets createdAt on `w` too when unset.
  base::Status Put(World& w);
  // Applies `change` to the first record with the id and writes the file. `change` runs under the
  // store's lock and must not call the store.
  base::Result<World> Update(std::string_view id, const std::function<void(World&)>& change);
  // Removes every record with the id; an unknown id is no error.
  base::Status Delete(std::string_view id);

 private:
  base::Result<std::vector<World>> read() const;
  base::Status write(const std::vector<World>& worlds) const;

  std::string path_;
  std::mutex mu_;
};

// The wrapped ErrNoSuchWorld for an id: "no such world: <id>".
base::Error noSuchWorld(std::string_view id);

}  // namespace runner::worlds
