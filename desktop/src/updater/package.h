#pragma once

// The release package: a gzip-compressed tar archive holding the two programs that ship together,
// "vemora" and "fh-runner", as regular files at its top level and nothing else.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace desktop::updater {

inline constexpr std::string_view kProgramEntry = "vemora";
inline constexpr std::string_view kRunnerEntry = "fh-runner";

struct PackageFiles {
  std::string program;
  std::string runner;
};

base::Result<PackageFiles> read_package(std::string_view archive);

// Replaces `program` and the runner beside it (its folder's "fh-runner"): both new files are
// written beside their targets first, then the runner is renamed over the old one, then the
// program; when the program's rename fails the old runner is put back, so a failure leaves both
// old programs.
base::Status install_package(const PackageFiles& files, const std::filesystem::path& program);

}  // namespace desktop::updater
