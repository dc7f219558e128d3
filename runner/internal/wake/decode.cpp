#include "runner/internal/wake/decode.h"

#include <optional>
#include <string>

namespace runner::wake {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

base::Result<base::json::Value> matchMembers(const base::json::Value& v,
                                             std::initializer_list<std::string_view> fields) {
  if (v.is_null()) return base::json::Value::object();
  if (!v.is_object()) {
    return base::fail(base::Error(base::json::kInvalid, "json: cannot decode into an object"));
  }
  base::json::Value out = base::json::Value::object();
  for (const auto& [key, value] : v.items()) {
    std::optional<std::string_view> field;
    for (std::string_view f : fields) {
      if (f == key) field = f;
    }
    if (!field) {
      for (std::string_view f : fields) {
        if (equalFold(f, key)) {
          field = f;
          break;
        }
      }
    }
    if (field) out[std::string(*field)] = value;
  }
  return out;
}

}  // namespace runner::wake
