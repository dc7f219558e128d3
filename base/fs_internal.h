#pragma once

// The steps of an atomic write that base/fs.cpp and base/fs_beneath.cpp share; not for use
// outside base.

#include <sys/types.h>

#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace base::fs::internal {

// Writes all of `data`; a failure is named "write <what>".
Status writeData(int fd, std::string_view data, std::string_view what);

// Gives the filled temporary file exactly `mode`, syncs and closes it; a failure is named
// "<step> <what>". The caller removes the file on failure.
Status sealTemp(UniqueFd& fd, mode_t mode, std::string_view what);

// Syncs the folder `rel` (opened from `dirFd`, as with openat) so that a rename in it lasts;
// errors are ignored.
void syncDir(int dirFd, const char* rel);

}  // namespace base::fs::internal
