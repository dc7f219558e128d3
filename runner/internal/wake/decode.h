#pragma once

// Request and file bodies are matched to record fields the way the peers that write them expect:
// a member name matches a field exactly or else without regard to ASCII case.

#include <initializer_list>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace runner::wake {

// The object with each member renamed to the field it matches and members without a field
// dropped; a later member for the same field wins. null gives an empty object; any other value
// that is not an object is an error of kind base::json::kInvalid.
base::Result<base::json::Value> matchMembers(const base::json::Value& v,
                                             std::initializer_list<std::string_view> fields);

}  // namespace runner::wake
