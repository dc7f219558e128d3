// The runner as it is assembled comes up whole on any machine. Without a home folder and without
// settings every route group of a service that could not be made answers its unavailable code;
// with a home, the container engine and control stand-ins, a database container name, a lane
// table and the search index's default folder, none of those groups is unavailable and each step
// logs its line once, in the order the services are built; with a home where nothing can be
// written, each service that fails says so once, in the same order, and only its routes go.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/json.h"
#include "tests/support/control/control.h"
#include "tests/support/docker/docker.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/logged_process.h"
#include "tests/support/e2e/runner.h"
#include "tests/support/eventually.h"

namespace {

constexpr const char* kToken = "services-e2e-0123456789abcdef0123456789abcdef0123456789abcdef0";
constexpr const char* kServiceToken = "m2m-services-e2e";

// One runner on a port of its own choosing, its standard error kept line by line.
class Runner {
 public:
  explicit Runner(std::map<std::string, std::string> env)
      : proc_({testsupport::runnerBin()}, withListen(std::move(env))) {
    port_ = proc_.waitBoundPort();
    if (port_ == 0) return;
    healthy_ = testsupport::eventually([&] { return get("/healthz").status == 200; });
  }

  bool healthy() const { return healthy_; }
  std::string log() const { return proc_.log(); }

  base::http::ClientResponse send(const std::string& method, const std::string& path,
                                  std::string body = {}) const {
    base::http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.headers = base::http::Headers{{"Authorization", std::string("Bearer ") + kToken}};
    req.body = std::move(body);
    auto r = client_.send(base::Context::background(), req);
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().message());
    return r ? *r : base::http::ClientResponse{};
  }
  base::http::ClientResponse get(const std::string& path) const { return send("GET", path); }

  // The log lines that hold `text`, as indexes into the log.
  std::vector<size_t> linesWith(std::string_view text) const {
    std::vector<size_t> out;
    std::string all = proc_.log();
    size_t n = 0;
    for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos;
         start = nl + 1, ++n) {
      if (std::string_view(all).substr(start, nl - start).find(text) != std::string_view::npos) {
        out.push_back(n);
      }
    }
    return out;
  }

  // Each text stands on exactly one line, and those lines come in the order given.
  void expectOnceInOrder(const std::vector<std::string>& texts) const {
    size_t last = 0;
    std::string previous;
    for (const auto& text : texts) {
      auto at = linesWith(text);
      ASSERT_EQ(at.size(), 1u) << text << "\n" << log();
      if (!previous.empty()) {
        EXPECT_LT(last, at[0]) << base::quote(previous) << " must come before " << base::quote(text)
                               << "\n"
                               << log();
      }
      last = at[0];
      previous = text;
    }
  }

 private:
  static std::map<std::string, std::string> withListen(std::map<std::string, std::string> env) {
    env["TERMINAL_ADDR"] = "127.0.0.1:0";
    env["TERMINAL_TOKEN"] = kToken;
    return env;
  }

  testsupport::LoggedProcess proc_;
  int port_ = 0;
  bool healthy_ = false;
  base::http::Client client_{[] {
    base::http::ClientOptions o;
    o.timeout = std::chrono::seconds(30);
    return o;
  }()};
};

std::string errorCode(const base::http::ClientResponse& r) {
  auto v = base::json::parse(r.body);
  if (!v || !v->is_object() || !v->contains("error") || !(*v)["error"].is_string()) return "";
  return (*v)["error"].get<std::string>();
}

// The routes of every service that a runner may start without, with the code each answers then,
// and a few of the services that always exist.
struct Case {
  const char* method;
  const char* path;
  int status;
  const char* code;
};
// clang-format off
const Case kGroups[] = {
    {"GET", "/worlds", 503, "worlds_unavailable"},
    {"POST", "/worlds", 503, "worlds_unavailable"},
    {"DELETE", "/worlds/x", 503, "worlds_unavailable"},
    {"POST", "/worlds/x/x", 503, "worlds_unavailable"},
    {"GET", "/docker/containers", 503, "docker_unavailable"},
    {"GET", "/docker/containers/x/logs", 503, "docker_unavailable"},
    {"POST", "/docker/containers/x/x", 503, "docker_unavailable"},
    {"GET", "/docker/images", 503, "docker_unavailable"},
    {"POST", "/docker/images/x/rm", 503, "docker_unavailable"},
    {"GET", "/docker/volumes", 503, "docker_unavailable"},
    {"POST", "/docker/volumes/x/rm", 503, "docker_unavailable"},
    {"GET", "/docker/usage", 503, "docker_unavailable"},
    {"GET", "/brains", 503, "brains_unavailable"},
    {"POST", "/brains", 503, "brains_unavailable"},
    {"DELETE", "/brains/x", 503, "brains_unavailable"},
    {"POST", "/brains/x/token", 503, "brains_unavailable"},
    {"POST", "/brains/x/import", 503, "brains_unavailable"},
    {"POST", "/brains/x/graph", 503, "brains_unavailable"},
    {"POST", "/brains/x/upload", 503, "brains_unavailable"},
    {"POST", "/brains/x/snapshot", 503, "brains_unavailable"},
    {"POST", "/brains/x/mcp", 503, "brains_unavailable"},
    {"GET", "/brains/x/mcp", 503, "brains_unavailable"},
    {"DELETE", "/brains/x/mcp", 503, "brains_unavailable"},
    {"GET", "/companion/usage", 503, "usage_unavailable"},
    {"GET", "/companion/memory", 503, "memory_unavailable"},
    {"POST", "/companion/memory", 503, "memory_unavailable"},
    {"GET", "/journal/events", 503, "journal_disabled"},
    {"POST", "/journal/events", 503, "journal_disabled"},
    {"GET", "/journal/stats", 503, "journal_disabled"},
    {"POST", "/rooms/x/merge", 503, "room_unconfigured"},
    {"GET", "/lanes", 503, "lanes_unconfigured"},
    {"POST", "/lanes/privacy", 503, "lanes_unconfigured"},
    {"GET", "/approvals", 503, "approvals_unconfigured"},
    {"POST", "/approvals/answer", 503, "approvals_unconfigured"},
    {"GET", "/companion/economy", 503, "economy_unavailable"},
    {"PUT", "/companion/economy", 503, "economy_unavailable"},
    {"POST", "/recall", 503, "recall_disabled"},
    {"GET", "/recall/status", 503, "recall_disabled"},
    {"POST", "/recall/reindex", 503, "recall_disabled"},
    {"GET", "/recall/terms", 503, "recall_disabled"},
    {"POST", "/ask", 503, "rag_disabled"},
    {"GET", "/memory", 503, "memory_disabled"},
    {"POST", "/memory/remember", 503, "memory_disabled"},
    {"POST", "/memory/consolidate", 503, "memory_disabled"},
    {"GET", "/github/accounts", 503, "accounts_unavailable"},
    {"POST", "/github/accounts", 503, "accounts_unavailable"},
    {"DELETE", "/github/accounts/x", 503, "accounts_unavailable"},
    {"POST", "/github/accounts/x/default", 503, "accounts_unavailable"},
    {"GET", "/browser/sessions", 503, "browsers_unavailable"},
    {"POST", "/browser/sessions", 503, "browsers_unavailable"},
    {"DELETE", "/browser/sessions/x", 503, "browsers_unavailable"},
    {"POST", "/browser/sessions/x/act", 503, "browsers_unavailable"},
    {"GET", "/browser/sessions/x/read", 503, "browsers_unavailable"},
    {"GET", "/browser/sessions/x/shot", 503, "browsers_unavailable"},
    {"GET", "/browser/sessions/x/cdp", 503, "browsers_unavailable"},
    {"POST", "/browser/sessions/x/hold", 503, "browsers_unavailable"},
    {"POST", "/browser/install", 503, "browsers_unavailable"},
    // The services that always exist.
    {"GET", "/companion/awake", 200, ""},
    {"GET", "/companion/backlog", 200, ""},
    {"GET", "/media", 200, ""},
};
// clang-format on

// A temporary folder that goes with the test, however it ends.
struct TempTree {
  std::string dir;
  explicit TempTree(std::string_view prefix) : dir(testsupport::tempDir(prefix)) {}
  ~TempTree() { (void)base::fs::removeAll(dir); }
};

TEST(LocalServices, WithoutAHomeEveryMissingServiceAnswersItsCode) {
  TempTree tree("services-bare");
  ASSERT_TRUE(base::fs::makeDirAll(tree.dir + "/workspaces"));
  Runner runner({{"PATH", "/usr/bin:/bin"},
                 {"WORKSPACES_DIR", tree.dir + "/workspaces"},
                 {"DOCKER_HOST", "tcp://none"}});
  ASSERT_TRUE(runner.healthy()) << runner.log();

  for (const auto& c : kGroups) {
    auto r = runner.send(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(errorCode(r), c.code) << c.method << " " << c.path << ": " << r.body;
  }
  auto status = base::json::parse(runner.get("/docker/status").body);
  ASSERT_TRUE(status && status->is_object());
  EXPECT_EQ((*status)["available"], false) << base::json::encode(*status);

  runner.expectOnceInOrder({
      "journal disabled: ",
      "no lanes configured — /lanes answers 503 until LANES_FILE or LOCAL_LLM_*/CLOUD_LLM_* are "
      "set",
      "github accounts: profiles are off: ",
      "browser sessions: off, no home directory: ",
  });
  for (std::string_view absent :
       {"usage ledger disabled", "local memory disabled", "terminal: transcripts",
        "stay awake: ", "llm: ", "memory: ", "journal mirrors"}) {
    EXPECT_TRUE(runner.linesWith(absent).empty()) << absent << "\n" << runner.log();
  }
}

class LocalServicesWithAHome : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::tempDir("services-home");
    home_ = dir_ + "/home";
    ASSERT_TRUE(base::fs::makeDirAll(home_ + "/.vemora"));
    ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/workspaces"));
    // Enabled, so that the keeper logs its line.
    ASSERT_TRUE(base::fs::writeFileAtomic(home_ + "/.vemora/awake.json",
                                          R"({"enabled":true,"onBatteryToo":false})"));
    ASSERT_TRUE(base::fs::writeFileAtomic(
        dir_ + "/lanes.json", R"({"name":"desk","lanes":[{"id":"ops","effects":["human.approval"],)"
                              R"("classes":["prod"],"driver":"human","who":"ana"}]})"));
  }
  void TearDown() override {
    if (!dir_.empty()) (void)base::fs::removeAll(dir_);
  }
  std::map<std::string, std::string> env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", home_},
            {"WORKSPACES_DIR", dir_ + "/workspaces"},
            {"VEMORA_DOCKER_SOCKET", engine_.socket()},
            {"VEMORA_CONTROL_URL", control_.url()},
            {"VEMORA_M2M_TOKEN", kServiceToken},
            {"KORVEL_HOST_POSTGRES", "korvel-pg"},
            {"LANES_FILE", dir_ + "/lanes.json"},
            // No Secret Service answers here: the GitHub tokens go to their private file.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/no-bus"},
            // Nor logind: the keeper's hold must not reach the machine running the tests.
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_ + "/no-bus"}};
  }

  testsupport::DockerEngine engine_;
  testsupport::ControlService control_;
  std::string dir_, home_;
};

TEST_F(LocalServicesWithAHome, EveryServiceIsInItsPlace) {
  Runner runner(env());
  ASSERT_TRUE(runner.healthy()) << runner.log();

  for (const auto& c : kGroups) {
    // The install would fetch the browser driver.
    if (std::string_view(c.path) == "/browser/install") continue;
    auto r = runner.send(c.method, c.path);
    EXPECT_NE(r.status, 503) << c.method << " " << c.path << ": " << r.body;
  }
  auto status = base::json::parse(runner.get("/docker/status").body);
  ASSERT_TRUE(status && status->is_object());
  EXPECT_EQ((*status)["available"], true) << base::json::encode(*status);
  // The room client asks the control service for the room's proposals.
  auto merge = runner.send("POST", "/rooms/x/merge", R"({"proposal":"p1"})");
  EXPECT_EQ(merge.status, 404) << merge.body;
  EXPECT_FALSE(control_.callsTo("/api/rooms/x/proposals").empty());

  runner.expectOnceInOrder({
      "journal mirrors into shared memory at " + control_.url(),
      // Transcripts are opened before the keeper starts.
      "terminal: transcripts in " + home_ + "/.vemora/terminal (owner-only)",
      "stay awake: on (holding=",
      "llm: answering and planning through the facade, model ",
      // Told when the account routes above first used the vault, not at start.
      "github accounts: no Secret Service answers on the session bus",
  });
  for (std::string_view absent :
       {"usage ledger disabled", "local memory disabled", "journal disabled", "lane table disabled",
        "no lanes configured", "approvals stay in memory", "terminal: transcripts OFF",
        "memory: ", "github accounts: profiles are off", "browser sessions: off"}) {
    EXPECT_TRUE(runner.linesWith(absent).empty()) << absent << "\n" << runner.log();
  }
}

TEST_F(LocalServicesWithAHome, AServiceThatCannotBeMadeIsLoggedOnceAndLeftOut) {
  // Nothing can be made inside ~/.vemora when it is a file; the runner still comes up.
  ASSERT_TRUE(base::fs::removeAll(home_ + "/.vemora"));
  ASSERT_TRUE(base::fs::writeFileAtomic(home_ + "/.vemora", "not a folder"));
  auto e = env();
  e.erase("LANES_FILE");
  Runner runner(e);
  ASSERT_TRUE(runner.healthy()) << runner.log();

  const std::set<std::string> leftOut = {
      "usage_unavailable",      "memory_unavailable",  "journal_disabled", "lanes_unconfigured",
      "approvals_unconfigured", "economy_unavailable", "memory_disabled"};
  for (const auto& c : kGroups) {
    std::string path = c.path, method = c.method;
    if (path == "/browser/install") continue;
    auto r = runner.send(c.method, c.path);
    // The economy's files are still known; only its reading needs the usage ledger.
    bool economyPut = path == "/companion/economy" && method == "PUT";
    if (leftOut.contains(c.code) && !economyPut) {
      EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
      EXPECT_EQ(errorCode(r), c.code) << c.method << " " << c.path << ": " << r.body;
    } else {
      EXPECT_NE(r.status, 503) << c.method << " " << c.path << ": " << r.body;
    }
  }

  runner.expectOnceInOrder({
      "usage ledger disabled: usage ledger dir: ",
      "local memory disabled: memory store dir: ",
      "journal disabled (" + home_ + "/.vemora/journal.jsonl): ",
      "no lanes configured — ",
      "terminal: transcripts OFF — ",
      "llm: answering and planning through the facade, model ",
      "memory: memory dir: ",
  });
  EXPECT_TRUE(runner.linesWith("journal mirrors").empty()) << runner.log();
}

}  // namespace
