#pragma once

// Reading a file of lines, such as a JSON-lines store, without letting one overlong line stop
// the rest.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Hands each line of the file to `take`, without its line feed, in file order; a line longer than
// `maxLine` bytes is skipped whole and reading goes on after it. A missing file is an error of
// kind kNotExist.
Status forEachLine(const std::string& path, size_t maxLine,
                   const std::function<void(std::string_view line)>& take);

// Appends `line` and a line feed in one append-mode write (finished by more writes only when the
// system writes short) to the file, made with mode 0600 when missing; a file that ends in a torn
// line (no final line feed) gets a line feed first, so the line is read back as a line of its
// own. With `sync` the file is flushed to disk before it is closed.
Status appendLine(const std::string& path, std::string line, bool sync);

}  // namespace base
