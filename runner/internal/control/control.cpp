#include "runner/internal/control/control.h"

#include "base/strings.h"

namespace runner::control {

std::string BaseURL(std::string_view configured) {
  std::string url(base::trimView(configured));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url.empty() ? std::string(kDefaultControlURL) : url;
}

}  // namespace runner::control
