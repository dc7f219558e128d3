#include "base/host.h"

#include <limits.h>
#include <unistd.h>

namespace base {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace base
