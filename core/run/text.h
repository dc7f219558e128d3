#pragma once

// The default text form of a free value, as the system's messages write "%v": what `filter`
// compares and `template` substitutes.

#include <string>

#include "base/json.h"

namespace core::run {

// null "<nil>"; numbers as doubles in their shortest round-trip form, exponent form below 1e-4
// and from 1e+06; text bare; lists "[a b]"; records "map[k:v ...]" in key order.
std::string textForm(const base::json::Value& v);

}  // namespace core::run
