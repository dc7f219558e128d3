#pragma once

// What the one deadline thread of the process still waits for; for tests.

#include <cstddef>

namespace base::detail {

size_t pendingDeadlines();

}  // namespace base::detail
