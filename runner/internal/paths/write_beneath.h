#pragma once

// The atomic write beneath a workspace that the file routes and the conflict resolution share.

#include <string>
#include <string_view>

#include "base/error.h"

namespace runner::paths {

// The name start of the temporary file a write makes before it renames it into place.
inline constexpr std::string_view kPutTempPrefix = ".vemora-put-";

// Writes data next to rel under a unique name, then renames it over rel, all beneath the folder
// rootFd: a reader never sees a part, a failure leaves the old file whole. A link is written
// through to what it names, which must lie beneath rootFd too (else kOutside).
base::Status writeFileBeneath(int rootFd, const std::string& rel, std::string_view data);

// writeFileBeneath in the folder `root` (made when missing; links of the root itself followed),
// making the missing folders of rel beneath it first (0755).
base::Status saveBeneath(const std::string& root, std::string_view rel, std::string_view data);

}  // namespace runner::paths
