// Every test of this binary runs with a private, temporary HOME and no journal switches set.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/fs.h"

namespace {

class TempHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "relay-home.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("VEMORA_JOURNAL_SHARED");
    ::unsetenv("VEMORA_JOURNAL_PRIVATE");
  }
  void TearDown() override { (void)base::fs::removeAll(dir_); }

 private:
  std::string dir_;
};

[[maybe_unused]] ::testing::Environment* const kHome =
    ::testing::AddGlobalTestEnvironment(new TempHome);

}  // namespace
