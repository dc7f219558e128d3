#pragma once

// File work that stays beneath a root folder at the moment of use: every lookup is made from an
// open folder descriptor, so swapping a folder for a link between a check and the use cannot lead
// outside. Links that stay inside the root are followed; absolute links and ".." that would climb
// out are refused with kOutside.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"

namespace base::fs {

// A path that leaves its root, lexically or through a link.
inline const ErrorKind kOutside{"path leaves its root"};

// An owned file descriptor (base::UniqueFd), under the name its users know.
using Fd = UniqueFd;

// The root folder itself, links followed, as a descriptor to resolve beneath.
Result<Fd> openRoot(const std::string& root);

// Opens `rel` (relative, "/"-separated) beneath the folder `rootFd` with open(2) flags and mode.
// O_NOFOLLOW in flags keeps a final link from being followed, as with open(2).
Result<Fd> openBeneath(int rootFd, std::string_view rel, int flags, mode_t mode = 0);
Result<Fd> openBeneath(const std::string& root, std::string_view rel, int flags, mode_t mode = 0);

// The folder that holds the last name of `rel`, opened beneath `rootFd`, and that name.
struct Parent {
  Fd dir;
  std::string name;
};
Result<Parent> openParentBeneath(int rootFd, std::string_view rel);

// stat (links followed) and lstat of `rel` beneath `rootFd`.
Result<FileInfo> statBeneath(int rootFd, std::string_view rel);
Result<FileInfo> lstatBeneath(int rootFd, std::string_view rel);

// Makes the folder `rel` and its missing parents beneath `rootFd`; an existing folder is fine, an
// existing non-folder a kExist error. An empty `rel` names the root and does nothing.
Status makeDirsBeneath(int rootFd, std::string_view rel, mode_t mode = 0755);

// Renames `from` to `to`, both beneath `rootFd`, through their opened parents. With `noReplace`
// an existing `to` is a kExist error, decided by the rename itself where the system can.
Status renameBeneath(int rootFd, std::string_view from, std::string_view to, bool noReplace);

// writeFileAtomic within the open folder `dirFd`: `data` goes to a new temporary file
// "<tempPrefix>XXXXXX" there, is synced and renamed over `name` (one name, no "/"), so the write
// stays in that very folder even if its path is swapped meanwhile. The file gets exactly `mode`.
// On failure the old file is left as it was and the temporary file is removed.
Status writeFileAtomicAt(int dirFd, const std::string& name, std::string_view data, mode_t mode,
                         std::string_view tempPrefix);

// unlink(2) and rmdir(2) of `rel` beneath `rootFd`; a final link is removed itself.
Status unlinkBeneath(int rootFd, std::string_view rel);
Status rmdirBeneath(int rootFd, std::string_view rel);

// The whole of the regular file open at `fd`.
Result<std::string> readAll(int fd, std::optional<size_t> maxSize = std::nullopt);

// The whole of the regular file `rel` beneath `root` (a FIFO or device there is an error, never a
// wait).
Result<std::string> readFileBeneath(const std::string& root, std::string_view rel,
                                    std::optional<size_t> maxSize = std::nullopt);

namespace detail {
// The descriptor-by-descriptor walk used where openat2 is missing; open for tests.
Result<Fd> openByWalk(int rootFd, std::string_view rel, int flags, mode_t mode);
// Forces the walk instead of openat2 (tests).
void setForceWalk(bool on);
}  // namespace detail

}  // namespace base::fs
