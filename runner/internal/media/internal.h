#pragma once

#include <stdlib.h>

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/fs.h"

namespace runner::media {

// The system's temporary folder.
inline std::string tempRoot() { return base::tempFolder(); }

// A new folder, private to its owner (0700), named `prefix` and a random part in the system's
// temporary folder; "" with errno set when it cannot be made.
inline std::string tempDir(std::string_view prefix) {
  std::string tmpl = base::fs::join(tempRoot(), std::string(prefix) + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

}  // namespace runner::media
