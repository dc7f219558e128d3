#pragma once

// What the files of base/proc share and nothing else includes.

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace base::proc::detail {

// Reaps `pid` on a background thread once it ends, so a process let go of never stays a zombie.
void reapInBackground(pid_t pid);

// Tell the guard (guard.h), when there is one, of a group to end with the program, or one to
// let be; never waits.
void guardGroup(pid_t pgid);
void unguardGroup(pid_t pgid);

// Spawn attributes for a child that leads a group of its own (so one kill reaches everything it
// starts), with default signal handling and an empty mask whatever the starting thread blocks or
// the program ignores. The caller destroys them.
void initChildAttributes(posix_spawnattr_t& attr);

// Go's rules: the last entry of a name wins and keeps its place among the survivors.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env);

}  // namespace base::proc::detail
