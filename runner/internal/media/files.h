#pragma once

// The files of the workspaces root that the media routes and the recording upload name: the path
// rule a client's text goes through, and the file opened at the moment of use without leaving
// the root.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs_beneath.h"

namespace runner::media {

// The path a client named, trimmed and cleaned, a relative one taken from the workspaces root;
// none when it is empty, "." or lies outside the root. Lexical only: openFile makes the check
// that counts, at the moment of use.
std::optional<std::string> resolvePath(const std::string& root, std::string_view text);

// A file of the workspaces root, opened at this moment without leaving it: every step is taken
// beneath the root, or beneath the resolved target of one of the root's own entries that is a
// link (a workspace opened from elsewhere). So a link in a cloned repository cannot lead out.
struct OpenedFile {
  base::fs::Fd dir;  // the folder that holds it; not open for the root itself
  std::string name;  // its name in that folder
  base::fs::Fd file;
};
// `candidate` comes from resolvePath. With `followLast` a final link that stays inside is
// followed; without, a final link is opened as itself and so is no regular file. The file is
// opened for reading without waiting on a FIFO. A path that leads out fails with
// base::fs::kOutside.
base::Result<OpenedFile> openFile(const std::string& root, const std::string& candidate,
                                  bool followLast);

}  // namespace runner::media
