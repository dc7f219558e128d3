#pragma once

// Starting the built program as a child in the entry's tests.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fhrunner::testing {

// What the lanes printer writes for a runner without lanes.
inline constexpr std::string_view kNoLanes =
    "{\n  \"denyEgress\": false,\n  \"lanes\": null,\n  \"prefer\": \"local\"\n}\n";

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

using EnvChanges = std::vector<std::pair<std::string, std::string>>;

// The fh-runner program of this build.
std::string runnerPath();

// Runs `program` with `args`, the test's environment without the entry's own variables plus
// `env`, and the file `stdinPath` as its standard input; waits for it and collects both output
// streams.
Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const EnvChanges& env, const std::string& stdinPath = "/dev/null");

}  // namespace fhrunner::testing
