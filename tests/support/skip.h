#pragma once

// A test that needs an outside tool finds it here. When the tool is missing the test is skipped
// and its binary exits with the status ctest reports as skipped, never as passed; under CI=true
// the test fails instead, so a missing install step shows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// The path of the executable `name` on PATH.
std::optional<std::string> findTool(std::string_view name);

// True when CI is "true" in the environment.
bool inCi();

// Records that this run lacked `what`; the test binary's main then exits with the skip status.
void noteMissingTool(std::string_view what);

}  // namespace testsupport

// Skips the current test (fails it under CI=true) when `found` is empty or false; `what` names
// the missing tool.
#define VEMORA_NEED_TOOL(found, what)                                                   \
  if (!(found)) {                                                                       \
    if (::testsupport::inCi()) GTEST_FAIL() << (what) << " is not installed (CI=true)"; \
    ::testsupport::noteMissingTool(what);                                               \
    GTEST_SKIP() << (what) << " is not installed; run scripts/install-deps";            \
  }
