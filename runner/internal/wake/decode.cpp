#include "runner/internal/wake/decode.h"

#include <optional>
#include <string>

#include "base/strings.h"
#include "base/unicode.h"

namespace runner::wake {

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
        if (base::equalFoldUnicode(f, key)) {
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
