#pragma once

// Small pieces every whole-program suite needs: the runner's bound port, a free loopback port
// and a private folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/http/server.h"

namespace testsupport {

// The port of the "at http://host:port " that the runner logs once it has bound its listener;
// 0 when `line` is not that line.
inline int boundPort(std::string_view line) {
  constexpr std::string_view kAt = " at http://";
  size_t at = line.find(kAt);
  if (at == std::string_view::npos) return 0;
  size_t start = at + kAt.size();
  size_t end = line.find(' ', start);
  std::string_view addr = line.substr(start, end == std::string_view::npos ? end : end - start);
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  int port = 0;
  for (char c : addr.substr(colon + 1)) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port;
}

// A loopback port that was free a moment ago.
inline int freePort() {
  auto l = base::http::Listener::listen("127.0.0.1:0");
  EXPECT_TRUE(l);
  return l ? l->port() : 0;
}

// A new folder under the test's temporary folder, as its real path.
inline std::string tempDir(std::string_view prefix) {
  std::string tmpl = ::testing::TempDir() + std::string(prefix) + ".XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return *base::fs::realPath(tmpl);
}

}  // namespace testsupport
