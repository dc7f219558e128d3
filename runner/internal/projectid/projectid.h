#pragma once

// A project folder's identity that survives moving, renaming and cloning: a git repository is
// known by its root commit and its origin address, any other folder by the shape of its files.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace runner::projectid {

// "git" or "shape" beside the 64 lower-case hexadecimal characters of the identity.
struct Identity {
  std::string id;
  std::string kind;
};

// Never fails: a folder git cannot identify falls back to its shape.
Identity Of(const std::string& folder);

// The identity from the history, or nothing when the folder has no commit.
std::pair<std::string, bool> fromGit(const std::string& folder);
// The host and path of a remote address in lower case, without scheme, user part or ".git".
std::string normaliseRemote(std::string_view remote);
// The digest of the sorted list of file paths (and link targets), skipping dependency folders.
std::string Shape(const std::string& folder);

// The program's standard output; a failure to start or a non-zero exit is the error, with the
// output collected so far beside it.
std::pair<std::string, base::Status> run(const std::string& folder, const std::string& program,
                                         const std::vector<std::string>& args);
// The text up to the first line feed, trimmed of white space.
std::string firstLine(std::string_view text);

}  // namespace runner::projectid
