#include "runner/internal/localserver/workspaces_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/fs.h"
#include "tests/support/tempdir.h"

namespace runner::localserver {
namespace {

using testsupport::TempDir;

TEST(UnusableRoot, AFolderOrOneThatCanBeMade) {
  TempDir tmp;
  ASSERT_TRUE(base::fs::makeDirAll(tmp / "ws"));
  ASSERT_TRUE(base::fs::writeFileAtomic(tmp / "file", "x"));
  ASSERT_TRUE(base::fs::makeDirAll(tmp / "locked"));
  ASSERT_EQ(::chmod((tmp / "locked").c_str(), 0555), 0);
  // The owner of every file passes any permission test: only others see the lock.
  const bool owner = ::geteuid() == 0;
  struct Case {
    std::string root;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {tmp / "ws", std::nullopt},
      {tmp / "ws/", std::nullopt},
      {tmp / "new/deeper/ws", std::nullopt},
      {tmp / "ws/../new", std::nullopt},
      {tmp / "file", "is not a folder"},
      {tmp / "file/ws", "cannot be made: \"" + (tmp / "file") + "\" is not a folder"},
      {tmp / "file/a/b", "cannot be made: \"" + (tmp / "file") + "\" is not a folder"},
      {tmp / "locked",
       owner ? std::nullopt : std::optional<std::string>("is not writable (Permission denied)")},
      {tmp / "locked/ws",
       owner ? std::nullopt
             : std::optional<std::string>("cannot be made: \"" + (tmp / "locked") +
                                          "\" is not writable (Permission denied)")},
  };
  for (const auto& c : cases) EXPECT_EQ(unusableRoot(c.root), c.why) << c.root;
  // Nothing was made while looking.
  EXPECT_FALSE(base::fs::stat(tmp / "new"));
  ASSERT_EQ(::chmod((tmp / "locked").c_str(), 0755), 0);
}

}  // namespace
}  // namespace runner::localserver
