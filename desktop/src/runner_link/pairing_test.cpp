#include "desktop/src/runner_link/pairing.h"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/src/shell/headless_app.h"
#include "tests/support/fake_runner.h"
#include "tests/support/tempdir.h"

namespace desktop::runner_link {
namespace {

namespace fs = std::filesystem;

const std::string kHex = std::string(32, 'A') + std::string(32, 'f');
const std::string kSecret = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(PairingCode, Forms) {
  struct Case {
    const char* name;
    std::string code;
    bool ok;
  };
  const Case cases[] = {
      {"upper-case hex and 32 of the allowed characters",
       kHex + "." + "Az09-_" + std::string(26, 'q'), true},
      {"a long second part", kHex + "." + kSecret, true},
      {"31 after the dot", kHex + "." + std::string(31, 'a'), false},
      {"63 hex digits", kHex.substr(1) + "." + std::string(32, 'a'), false},
      {"65 hex digits", kHex + "0." + std::string(32, 'a'), false},
      {"no dot", kHex + std::string(32, 'a'), false},
      {"a non-hex digit", "g" + kHex.substr(1) + "." + std::string(32, 'a'), false},
      {"a dot in the second part", kHex + "." + std::string(32, 'a') + ".", false},
      {"a plus", kHex + "." + std::string(32, 'a') + "+", false},
      {"an equals sign", kHex + "." + std::string(32, 'a') + "=", false},
      {"a non-ASCII letter", kHex + "." + std::string(32, 'a') + "\xc3\xa9", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_pairing_code(c.code), c.ok);
  }
}

class Pairing : public ::testing::Test {
 protected:
  Pairing() {
    app_ = std::make_unique<shell::HeadlessApp>(shell::Builder{}, shell::AppConfig{},
                                                base::Environment{{"HOME", tmp_.path() + "/home"}});
  }
  testsupport::TempDir tmp_;
  std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(Pairing, ABadCodeStoresNothingAndLeavesTheRunnerAlone) {
  testsupport::FakeRunner fake;
  fake.always("/runner/upgrade", {202, "{}"});
  RunnerState state("tok", "https://web.example", fs::path(tmp_.path()) / "app" / "workspaces",
                    RunnerHost(fake.address()));
  auto r = pair_computer(kHex + ".short", *app_, state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "That is not a Vemora pairing code");
  EXPECT_FALSE(state.pair_code);
  EXPECT_EQ(fake.count("/runner/upgrade"), 0);
}

TEST_F(Pairing, AnAcceptedUpgradeKeepsTheLatestCodePending) {
  testsupport::FakeRunner fake;
  fake.always("/runner/upgrade", {202, R"({"replacing":true,"shells":0})"});
  RunnerState state("tok", "https://web.example", fs::path(tmp_.path()) / "app" / "workspaces",
                    RunnerHost(fake.address()));
  std::string first = kHex + "." + std::string(32, 'a');
  std::string second = kHex + "." + std::string(40, 'b');
  ASSERT_TRUE(pair_computer(" \n" + first + "\r\n", *app_, state));
  EXPECT_EQ(state.pair_code, first);  // stored without the white space
  ASSERT_TRUE(pair_computer(second, *app_, state));
  EXPECT_EQ(state.pair_code, second);
  EXPECT_EQ(fake.count("/runner/upgrade"), 2);
  EXPECT_EQ(fake.seen().back().authorization, "Bearer tok");
  EXPECT_EQ(state.generation.load(), 0u);
}

TEST(PairingStatus, ByTheNodeFileAlone) {
  testsupport::TempDir tmp;
  base::Environment home{{"HOME", tmp.path()}};
  EXPECT_FALSE(read_pairing_status(base::Environment()));
  EXPECT_FALSE(read_pairing_status(home));
  fs::create_directories(fs::path(tmp.path()) / ".vemora");
  std::ofstream(fs::path(tmp.path()) / ".vemora" / "node.json");  // empty counts
  EXPECT_TRUE(read_pairing_status(home));
  EXPECT_FALSE(read_pairing_status(base::Environment()));
}

}  // namespace
}  // namespace desktop::runner_link
