#pragma once

// How a plain scalar's text is typed; shared by the reader and the emitter (which quotes text
// that would read back as something else). Not an interface for other packages.

#include <cstdint>
#include <string_view>

#include "base/yaml.h"

namespace base::yaml::detail {

struct Typed {
  Kind kind = Kind::String;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
};

// The core-schema type of plain text.
Typed resolve(std::string_view plain);

}  // namespace base::yaml::detail
