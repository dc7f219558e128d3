#pragma once

// Reading the runner's Server-Sent Events answers in whole-program tests.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace testsupport {

struct Event {
  std::string name;
  std::string data;  // decoded JSON string
};

// Splits a Server-Sent Events body into its events; false when a frame is not ours.
inline bool parseEvents(std::string_view body, std::vector<Event>* out) {
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find("\n\n", at);
    if (end == std::string_view::npos) return false;
    std::string_view frame = body.substr(at, end - at);
    at = end + 2;
    constexpr std::string_view kEvent = "event: ", kData = "\ndata: ";
    size_t nl = frame.find(kData);
    if (!frame.starts_with(kEvent) || nl == std::string_view::npos) return false;
    auto v = base::json::parse(frame.substr(nl + kData.size()));
    if (!v || !v->is_string()) return false;
    out->push_back(
        {std::string(frame.substr(kEvent.size(), nl - kEvent.size())), v->get<std::string>()});
  }
  return true;
}

}  // namespace testsupport
