#pragma once

// The page of the plain terminal at "/", and the terminal emulator it loads, all embedded in the
// runner so that the page works without any outside network.

#include <string_view>
#include <vector>

#include "base/http/http.h"

namespace runner::terminal {

struct EmbeddedFile {
  std::string_view name;  // path below web/, such as "index.html" or "vendor/xterm.js"
  std::string_view data;
};

// Every embedded file (generated at build time).
const std::vector<EmbeddedFile>& embeddedFiles();

// Serves "/" with the page and "/vendor/<file>" with the emulator's files; every other path is
// 404 "404 page not found".
base::http::Handler StaticHandler();

// The handler over a given file set, for tests.
base::http::Handler staticHandlerOver(const std::vector<EmbeddedFile>& files);

}  // namespace runner::terminal
