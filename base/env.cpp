#include "base/env.h"

#include <cstdlib>

namespace base {

std::string envOr(std::string_view name, std::string_view fallback) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

}  // namespace base
