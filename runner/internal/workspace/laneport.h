#pragma once

// Stable loopback ports for linked worktrees, so that what runs in several checkouts of one
// project can listen side by side. The choice is kept in ".lane/ports.json" under the
// workspaces root, keyed by the worktree's real path.

#include <functional>
#include <map>
#include <string>

#include "base/error.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::workspace {

// The base port when a project sets none (or one outside 1024..65000).
inline constexpr int kLanePortBase = 5300;
// How many ports above the base a worktree may get.
inline constexpr int kLanePortSpan = 40;

// Whether a loopback port is free: a listen on 127.0.0.1 at the port, closed at once; the probe
// of a manager without its own.
bool probeLoopbackPort(int port);

// The port of a linked worktree, assigned on first use and kept from then on; 0 for a folder
// that is not a linked worktree, when no port in its range is free, or when the assignment could
// not be saved (a port not on file could be handed to another worktree later).
int LanePort(const Manager& m, const std::string& dir);
// The port stored for the folder, or 0; never assigns.
int lanePortOf(const Manager& m, const std::string& dir);
// Drops the folder's stored port.
base::Status forgetLanePort(const Manager& m, const std::string& dir);

struct lanePorts {
  std::map<std::string, int> ports;
  std::string at;  // empty when the file did not read
};
// The ports file; empty when it is missing, unreadable or malformed.
lanePorts readLanePorts(const Manager& m);
// Saves the map with the current time.
base::Status writeLanePorts(const Manager& m, const std::map<std::string, int>& ports);
// The folder's ".git" exists and is not a folder.
bool isLinkedWorktree(const std::string& dir);
// "port" of the folder's ".vemora/lane.json" when within 1024..65000, else kLanePortBase.
int lanePortBaseOf(const std::string& dir);
// The folder's real path; for a path whose last parts do not exist, its longest existing leading
// part resolved with the rest joined to it.
std::string lanePortKey(const std::string& dir);

}  // namespace runner::workspace
