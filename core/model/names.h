#pragma once

// Lists of names inside fixed texts (seams, sources): a request within the body limits must not
// grow one text with the square of its size, so a list shows its first names and a count.

#include <string>
#include <string_view>
#include <vector>

namespace core::model {

inline constexpr size_t kListedNames = 20;

// The names joined by `sep` appended to `out`; past kListedNames, the first ones and then
// "… and N more".
template <typename Names, typename Fn>
void appendNames(std::string& out, const Names& names, std::string_view sep, Fn&& nameOf) {
  size_t n = 0;
  for (const auto& item : names) {
    if (n == kListedNames) {
      out += sep;
      out += "… and " + std::to_string(names.size() - kListedNames) + " more";
      break;
    }
    if (n > 0) out += sep;
    out += nameOf(item);
    ++n;
  }
}

// The names joined as appendNames joins them.
template <typename Names, typename Fn>
std::string joinNames(const Names& names, std::string_view sep, Fn&& nameOf) {
  std::string out;
  appendNames(out, names, sep, nameOf);
  return out;
}

inline std::string joinNames(const std::vector<std::string>& names, std::string_view sep) {
  return joinNames(names, sep, [](const std::string& s) -> const std::string& { return s; });
}

}  // namespace core::model
