#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace fhrunner {

// A log file larger than this is moved aside at start; one of exactly this size stays.
inline constexpr int64_t kRollSize = 16 * 1024 * 1024;

// Moves `path` to `path`+".1" (replacing an older one) when it is a file larger than kRollSize.
// Failures leave things as they are.
void rollBigLog(const std::string& path);

// Makes the file at `path` (its folder made 0755, rolled first, opened for appending, created
// 0644) the process's standard output and standard error. Returns the step that puts the
// previous streams back and closes the file; an empty path changes nothing.
base::Result<std::function<void()>> redirectOutput(const std::string& path);

}  // namespace fhrunner
