#pragma once

// Starting the built program as a child in the entry's tests.

#include <string>
#include <utility>
#include <vector>

namespace fhrunner::testing {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

using EnvChanges = std::vector<std::pair<std::string, std::string>>;

// The fh-runner program of this build.
std::string runnerPath();

// Runs `program` with `args`, the test's environment without the entry's own variables plus
// `env`, and an empty standard input; waits for it and collects both output streams.
Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const EnvChanges& env);

}  // namespace fhrunner::testing
