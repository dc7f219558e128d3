#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "runner/internal/control/control.h"
#include "runner/internal/relay/relay_internal.h"
#include "tests/support/tempdir.h"

namespace runner::relay {
namespace {

uint32_t modeOf(const std::string& path) {
  auto st = base::fs::stat(path);
  return st ? st->mode : 0;
}

TEST(RelayURL, MapsControlURLsToTheConnectAddress) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"https://vemora.app", "wss://vemora.app/api/nodes/connect"},
      {"https://vemora.app:8443", "wss://vemora.app:8443/api/nodes/connect"},
      {"  https://vemora.app/  ", "wss://vemora.app/api/nodes/connect"},
      {"HTTPS://vemora.app/plane", "wss://vemora.app/plane/api/nodes/connect"},
      {"wss://vemora.app/x?q=1#frag", "wss://vemora.app/x/api/nodes/connect"},
      {"http://localhost:8080/base/", "ws://localhost:8080/base/api/nodes/connect"},
      {"http://127.0.0.1:9000", "ws://127.0.0.1:9000/api/nodes/connect"},
      {"http://[::1]:9000", "ws://[::1]:9000/api/nodes/connect"},
      {"ws://localhost", "ws://localhost/api/nodes/connect"},
  };
  for (const auto& c : cases) {
    auto got = relayURL(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(RelayURL, RefusesWithTheFlagMessages) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"http://vemora.app", "--control must use HTTPS outside localhost"},
      {"http://192.168.1.5:8080", "--control must use HTTPS outside localhost"},
      {"ws://vemora.app", "--control must use WSS outside localhost"},
      {"ftp://vemora.app", "--control must use HTTPS or WSS"},
      {"file:///etc/passwd", "--control must be an absolute Vemora URL"},
      {"https://user:pw@vemora.app", "--control must be an absolute Vemora URL"},
      {"vemora.app", "--control must be an absolute Vemora URL"},
      {"localhost:8080", "--control must be an absolute Vemora URL"},
      {"", "--control must be an absolute Vemora URL"},
      {"https://", "--control must be an absolute Vemora URL"},
  };
  for (const auto& c : cases) {
    auto got = relayURL(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(NodeFile, IsWrittenPrivatelyInItsFixedForm) {
  testsupport::TempDir tmp("relay-creds");
  const std::string& dir = tmp.path();
  std::string path = dir + "/fresh/.vemora/node.json";
  Credentials c{"https://vemora.app", "hub-1", "dev-1", "secret-token"};
  ASSERT_TRUE(saveCredentials(path, c));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir + "/fresh/.vemora"), 0700u);
  EXPECT_EQ(base::fs::readFile(path).value_or(""),
            "{\n  \"controlUrl\": \"https://vemora.app\",\n  \"hubId\": \"hub-1\",\n"
            "  \"deviceId\": \"dev-1\",\n  \"deviceToken\": \"secret-token\"\n}\n");
  auto left = base::fs::readDir(dir + "/fresh/.vemora");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].name, "node.json");
  auto back = loadCredentials(path);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->valid());
  EXPECT_EQ(back->DeviceToken, "secret-token");

  // Rewriting keeps the file private even when someone loosened it.
  ::chmod(path.c_str(), 0644);
  c.DeviceToken = "other";
  ASSERT_TRUE(saveCredentials(path, c));
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(NodeFile, AnythingButFourValuesIsNoCredentials) {
  testsupport::TempDir tmp("relay-creds");
  const std::string& dir = tmp.path();
  struct Case {
    std::string content;
    bool loads;
  };
  std::vector<Case> cases = {
      {R"({"controlUrl":"https://x","hubId":"h","deviceId":"d"})", true},
      {R"({"controlUrl":"https://x","hubId":"h","deviceId":"d","deviceToken":""})", true},
      {R"({"controlUrl":"https://x","hubId":"h","deviceId":"d","deviceToken":7})", false},
      {"not json", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/node.json";
    ASSERT_TRUE(base::fs::writeFileAtomic(path, c.content));
    auto got = loadCredentials(path);
    EXPECT_EQ(got.has_value(), c.loads) << c.content;
    if (got) {
      EXPECT_FALSE(got->valid()) << c.content;
    }
  }
  EXPECT_FALSE(loadCredentials(dir + "/missing.json"));
}

TEST(NodeFile, DefaultPathIsInTheHomeFolder) {
  EXPECT_EQ(DefaultStatePath("/home/someone").value_or(""), "/home/someone/.vemora/node.json");
  EXPECT_FALSE(DefaultStatePath(""));
}

TEST(ResolveControlURL, PrefersFlagThenPairedPlaneThenDefault) {
  testsupport::TempDir tmp("relay-creds");
  const std::string& dir = tmp.path();
  std::string complete = dir + "/complete.json";
  std::string partial = dir + "/partial.json";
  ASSERT_TRUE(saveCredentials(complete, {"https://plane.example", "h", "d", "t"}));
  ASSERT_TRUE(saveCredentials(partial, {"https://partial.example", "h", "d", ""}));
  struct Case {
    std::string flag, state, want;
  };
  std::vector<Case> cases = {
      {"  https://flag.example  ", complete, "https://flag.example"},
      {"", complete, "https://plane.example"},
      {" \t", complete, "https://plane.example"},
      {"", partial, std::string(control::kDefaultControlURL)},
      {"", dir + "/missing.json", std::string(control::kDefaultControlURL)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveControlURL(c.flag, c.state, ""), c.want) << c.flag << " " << c.state;
  }
  // An empty state path reads the default node file of the home folder given.
  std::string home = dir + "/home";
  auto def = DefaultStatePath(home);
  ASSERT_TRUE(def);
  ASSERT_TRUE(saveCredentials(*def, {"https://home.example", "h", "d", "t"}));
  EXPECT_EQ(ResolveControlURL("", "", home), "https://home.example");
  EXPECT_EQ(ResolveControlURL("", "", ""), std::string(control::kDefaultControlURL));
  ASSERT_TRUE(base::fs::removeAll(base::fs::dirName(*def)));
  EXPECT_EQ(ResolveControlURL("", "", home), std::string(control::kDefaultControlURL));
}

}  // namespace
}  // namespace runner::relay
