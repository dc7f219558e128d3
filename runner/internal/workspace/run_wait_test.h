#pragma once

// Waiting in tests for an agent run to end.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runner/internal/workspace/dispatcher.h"
#include "runner/internal/workspace/runs.h"

namespace runner::workspace {

// The run once its status is final (a test failure after a minute); waits on its wake-ups.
inline workspace::Run waitFinalRun(Dispatcher& disp, const std::string& id) {
  auto [wake, unsubscribe] = disp.registry().subscribe(id);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    workspace::Run r = disp.registry().get(id).first;
    if (finalRunStatus(r.status) || std::chrono::steady_clock::now() > deadline) {
      unsubscribe();
      EXPECT_TRUE(finalRunStatus(r.status)) << id << " is still " << r.status;
      return r;
    }
    (void)wake->popFor(std::chrono::seconds(1));
  }
}

}  // namespace runner::workspace
