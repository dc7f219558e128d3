#pragma once

// Waits for an agent run of the registry to reach its final status.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runner/internal/fleet/runs.h"

namespace runner::httpapi {

// The run once its status is final, waiting on its wake-ups for at most a minute.
inline fleet::Run waitFinalRun(fleet::runRegistry& reg, const std::string& id) {
  auto [wake, unsubscribe] = reg.subscribe(id);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    fleet::Run r = reg.get(id).first;
    if (fleet::finalRunStatus(r.status) || std::chrono::steady_clock::now() > deadline) {
      unsubscribe();
      EXPECT_TRUE(fleet::finalRunStatus(r.status)) << id << " is still " << r.status;
      return r;
    }
    (void)wake->popFor(std::chrono::seconds(1));
  }
}

}  // namespace runner::httpapi
