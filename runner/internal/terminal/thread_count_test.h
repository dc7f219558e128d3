#pragma once

// The threads this process runs now, for tests that check what an idle connection costs.

#include "tests/support/threads.h"

namespace runner::terminal {

using testsupport::threadsOfThisProcess;

}  // namespace runner::terminal
