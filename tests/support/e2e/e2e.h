#pragma once

// Small pieces every whole-program suite needs: a free loopback port and a private folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/http/server.h"

namespace testsupport {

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
