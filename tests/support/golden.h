#pragma once

// Kept dumps a suite compares against. After a deliberate change the developer runs the suite
// with VEMORA_UPDATE_GOLDEN=1 to write them anew, then reviews the difference.

#include <cstdlib>

namespace testsupport {

inline bool updateGolden() {
  const char* v = std::getenv("VEMORA_UPDATE_GOLDEN");
  return v != nullptr && *v == '1';
}

}  // namespace testsupport
