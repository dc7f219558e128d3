#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The program of a command is not on the search path.
inline const ErrorKind kExecNotFound{"executable file not found in $PATH"};

// Finds a program the way a child would be started with it: a name with "/" is checked and used
// as it is; any other name is sought in the folders of PATH, in order. Empty and relative PATH
// entries are skipped, so the current folder is never searched by accident. Not found:
// kExecNotFound with the text `exec: "name": executable file not found in $PATH`.
Result<std::string> lookPath(std::string_view name);
// The same with an explicit search list in PATH's form.
Result<std::string> lookPath(std::string_view name, std::string_view pathList);

}  // namespace base
