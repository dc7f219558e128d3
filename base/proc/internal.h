#pragma once

// What the files of base/proc share and nothing else includes.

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

// Go's rules: the last entry of a name wins and keeps its place among the survivors.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env);

}  // namespace base::proc::detail
