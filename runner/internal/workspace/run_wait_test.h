#pragma once

// Waits for an agent run of the registry to reach its final status.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runner/internal/workspace/runs.h"

namespace runner::workspace {

// The run once its status is final, waiting on its wake-ups for at most a minute.
inline Run waitFinalRun(runRegistry& reg, const std::string& id) {
  auto [wake, unsubscribe] = reg.subscribe(id);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    Run r = reg.get(id).first;
    if (finalRunStatus(r.status) || std::chrono::steady_clock::now() > deadline) {
      unsubscribe();
      EXPECT_TRUE(finalRunStatus(r.status)) << id << " is still " << r.status;
      return r;
    }
    (void)wake->popFor(std::chrono::seconds(1));
  }
}

}  // namespace runner::workspace
