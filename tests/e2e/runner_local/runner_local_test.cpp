// Starts the built runner on free loopback ports and speaks HTTP to it: the route guard, the
// health answer, the pid file, the orderly stop and the failures of the start.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "runner/internal/httpapi/server.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/logged_process.h"

namespace {

using base::http::Headers;

constexpr const char* kToken = "e2e-token-0123456789abcdef0123456789abcdef0123456789abcdef01";
constexpr const char* kOrigin = "http://127.0.0.1:5199";

std::string runnerBin() {
  const char* v = ::getenv("VEMORA_E2E_RUNNER");
  return v != nullptr && *v != '\0' ? v : RUNNER_LOCAL_BIN;
}

std::string tempDir() { return testsupport::tempDir("runner-e2e"); }

// One runner process with a private HOME; killed with its group when destroyed.
class Runner : public testsupport::LoggedProcess {
 public:
  Runner(std::string dir, int port, std::map<std::string, std::string> env)
      : LoggedProcess({runnerBin()}, environment(dir, port, std::move(env))),
        dir_(std::move(dir)),
        port_(port) {}

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

  base::http::ClientResponse send(const std::string& method, std::string_view path,
                                  Headers headers = {}) const {
    base::http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    req.headers = std::move(headers);
    auto r = client_.send(base::Context::background(), req);
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().message());
    return r ? *r : base::http::ClientResponse{};
  }

  // Waits until /healthz answers 200; false when the runner ends or 15 s pass.
  bool waitHealthy() const {
    if (port() == 0) return false;
    for (int i = 0; i < 300; ++i) {
      base::http::ClientRequest req;
      req.url = url("/healthz");
      auto r = client_.send(base::Context::background(), req);
      if (r && r->status == 200) return true;
      if (logHas("level=ERROR")) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  const std::string& dir() const { return dir_; }
  // The given port, or for 0 the one the runner logs once it has bound (0 when it never does).
  int port() const {
    if (port_ != 0) return port_;
    std::lock_guard lock(portMu_);
    if (bound_ == 0 && waitLine(" at http://")) {
      std::string text = log();
      for (size_t start = 0, nl; bound_ == 0 && (nl = text.find('\n', start)) != std::string::npos;
           start = nl + 1) {
        bound_ = testsupport::boundPort(std::string_view(text).substr(start, nl - start));
      }
    }
    return bound_;
  }

 private:
  static std::map<std::string, std::string> environment(const std::string& dir, int port,
                                                        std::map<std::string, std::string> env) {
    EXPECT_TRUE(base::fs::makeDirAll(dir + "/home"));
    std::map<std::string, std::string> all = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", dir + "/home"},
        {"TERMINAL_ADDR", "127.0.0.1:" + std::to_string(port)},
    };
    for (auto& [k, v] : env) all[k] = std::move(v);
    return all;
  }

  std::string dir_;
  int port_;
  mutable std::mutex portMu_;
  mutable int bound_ = 0;
  base::http::Client client_{[] {
    base::http::ClientOptions o;
    o.timeout = std::chrono::seconds(5);
    return o;
  }()};
};

// Sends `head` (a request head without its closing blank line) on a fresh connection with
// "Connection: close" and returns all the runner answered; the client would set Host itself.
std::string rawExchange(int port, const std::string& head) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string req = head + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string errorCode(const base::http::ClientResponse& r) {
  auto v = base::json::parse(r.body);
  if (!v || !v->is_object() || !v->contains("error")) return "";
  return (*v)["error"].get<std::string>();
}

Headers bearer(std::string_view token = kToken) {
  return Headers{{"Authorization", "Bearer " + std::string(token)}};
}

// A request path for a route pattern: every wildcard becomes "x".
std::string pathFor(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      i = pattern.find('}', i);
      out += "x";
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// One runner shared by the guard and health cases.
class RunnerLocalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(tempDir());
    runner_ =
        new Runner(*dir_, 0,
                   {{"TERMINAL_TOKEN", kToken},
                    {"RUNNER_ALLOWED_ORIGINS", std::string(kOrigin) + ", https://app.example/"},
                    {"RUNNER_PID_FILE", *dir_ + "/run/runner.pid"},
                    {"WORKSPACES_DIR", *dir_ + "/ws"}});
  }
  static void TearDownTestSuite() {
    delete runner_;
    (void)base::fs::removeAll(*dir_);
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(runner_->waitHealthy()) << runner_->log(); }

  static std::string* dir_;
  static Runner* runner_;
};
std::string* RunnerLocalTest::dir_ = nullptr;
Runner* RunnerLocalTest::runner_ = nullptr;

TEST_F(RunnerLocalTest, HealthzMembersAndTypes) {
  for (const auto& h : {Headers{}, bearer("wrong"), bearer()}) {
    auto r = runner_->send("GET", "/healthz", h);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    auto v = base::json::parse(r.body);
    ASSERT_TRUE(v && v->is_object());
    std::vector<std::string> keys;
    for (const auto& [k, val] : v->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"agents", "agentsAgeMs", "build", "busy", "companion",
                                              "liveShells", "ok", "pid", "workspaces"}));
    EXPECT_TRUE((*v)["agents"].is_object());
    EXPECT_TRUE((*v)["agentsAgeMs"].is_number_integer());
    EXPECT_TRUE((*v)["build"].is_string());
    EXPECT_EQ((*v)["build"], "0.7.84");
    EXPECT_TRUE((*v)["busy"].is_number_integer());
    EXPECT_EQ((*v)["busy"], 0);
    EXPECT_EQ((*v)["liveShells"], 0);
    EXPECT_EQ((*v)["pid"], runner_->proc().pid());
    for (const char* b : {"ok", "companion", "workspaces"}) EXPECT_EQ((*v)[b], true) << b;
  }
  // The same answer through fresh=1, and the pid file names the same process.
  EXPECT_EQ(runner_->send("GET", "/healthz?fresh=1").status, 200);
  EXPECT_EQ(*base::fs::readFile(*dir_ + "/run/runner.pid"),
            std::to_string(runner_->proc().pid()) + "\n");
}

TEST_F(RunnerLocalTest, OriginForms) {
  struct Case {
    std::optional<std::string> origin;
    int status;
    std::string echoed;
  };
  const Case cases[] = {
      {std::nullopt, 200, "*"},
      {kOrigin, 200, kOrigin},
      {std::string(kOrigin) + "/", 200, kOrigin},
      {std::string(kOrigin) + "//", 403, ""},
      {"https://app.example", 200, "https://app.example"},
      {"null", 403, ""},
      {"http://localhost:5199", 403, ""},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/healthz", "/companion/context"}) {
      Headers h = bearer();
      if (c.origin) h.add("Origin", *c.origin);
      auto r = runner_->send("GET", path, h);
      std::string label = c.origin.value_or("(none)") + " " + path;
      EXPECT_EQ(r.status, c.status) << label;
      if (c.status == 403) {
        EXPECT_EQ(errorCode(r), "origin_forbidden") << label;
        EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin")) << label;
        EXPECT_FALSE(r.headers.has("Access-Control-Allow-Methods")) << label;
        continue;
      }
      EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), c.echoed) << label;
      EXPECT_EQ(r.headers.has("Access-Control-Allow-Credentials"), c.origin.has_value()) << label;
      EXPECT_EQ(r.headers.has("Vary"), c.origin.has_value()) << label;
    }
  }
}

TEST_F(RunnerLocalTest, ARequestForAForeignHostIsRefusedBeforeTheGuard) {
  struct Case {
    std::string head;
    std::string status;
    std::string body;
  };
  const std::string auth = "\r\nAuthorization: Bearer " + std::string(kToken);
  const std::string json = "{\"error\":\"host_forbidden\"";
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: rebound.example", "403", json},
      {"GET /healthz HTTP/1.1\r\nHost: rebound.example:" + std::to_string(runner_->port()), "403",
       json},
      {"GET /workspaces HTTP/1.1\r\nHost: 10.0.0.7" + auth, "403", json},
      // Refused before the guard: no token, yet not 401.
      {"GET /workspaces HTTP/1.1\r\nHost: localhost.rebound.example", "403", json},
      {"GET / HTTP/1.1\r\nHost: rebound.example", "403", "\r\n\r\nhost_forbidden\n"},
      {"GET /ws?token=" + std::string(kToken) + " HTTP/1.1\r\nHost: rebound.example", "403",
       "\r\n\r\nhost_forbidden\n"},
      {"GET /healthz HTTP/1.1\r\nHost: LocalHost:1", "200", "\"ok\":true"},
      {"GET /healthz HTTP/1.1\r\nHost: 127.8.9.10", "200", "\"ok\":true"},
      {"GET /healthz HTTP/1.1\r\nHost: [::1]:7681", "200", "\"ok\":true"},
      {"GET /healthz HTTP/1.1\r\nHost: [::ffff:127.0.0.1]", "200", "\"ok\":true"},
      {"GET /healthz HTTP/1.0", "200", "\"ok\":true"},
      {"GET /workspaces HTTP/1.1\r\nHost: localhost", "401", "unauthorized"},
      {"GET / HTTP/1.1\r\nHost: localhost", "200", "<!doctype html>"},
  };
  for (const auto& c : cases) {
    std::string got = rawExchange(runner_->port(), c.head);
    EXPECT_EQ(got.substr(0, 12).substr(9), c.status) << c.head << "\n" << got;
    EXPECT_NE(got.find(c.body), std::string::npos) << c.head << "\n" << got;
    EXPECT_TRUE(runner_->waitHealthy()) << c.head;
  }
}

TEST_F(RunnerLocalTest, PreflightOnEveryRoute) {
  auto probe =
      runner::httpapi::NewServer(std::make_shared<runner::workspace::Manager>(), "t", {}, nullptr);
  auto table = probe->routeTable();
  ASSERT_EQ(table.size(), 177u);
  for (const auto& route : table) {
    auto r = runner_->send("OPTIONS", pathFor(route.pattern), {{"Origin", kOrigin}});
    ASSERT_EQ(r.status, 204) << route.pattern;
    EXPECT_EQ(r.body, "") << route.pattern;
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Private-Network"), "true") << route.pattern;
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Headers"),
              "Authorization, Content-Type, If-None-Match");
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    // A refused origin is refused on the preflight too.
    auto bad = runner_->send("OPTIONS", pathFor(route.pattern), {{"Origin", "https://x.example"}});
    EXPECT_EQ(bad.status, 403) << route.pattern;
  }
}

TEST_F(RunnerLocalTest, TokenInQueryVersusHeader) {
  const std::string t = kToken;
  struct Case {
    std::string query;
    std::optional<std::string> auth;
    int status;
  };
  const Case cases[] = {
      {"?token=" + t, std::nullopt, 200},
      {"?token=" + t, "Bearer wrong", 200},
      {"?token=wrong", "Bearer " + t, 401},
      {"?token=", "Bearer " + t, 200},
      {"?token=" + t + "&token=wrong", std::nullopt, 200},
      {"?token=wrong&token=" + t, std::nullopt, 401},
      {"", "Bearer " + t, 200},
      {"", "bearer " + t, 401},
      {"", "Bearer  " + t, 401},
      {"", std::nullopt, 401},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.auth) h.add("Authorization", *c.auth);
    auto r = runner_->send("GET", "/companion/context" + c.query, h);
    EXPECT_EQ(r.status, c.status) << c.query << " | " << c.auth.value_or("(none)");
    if (r.status == 200) {
      EXPECT_EQ(r.body, "{}\n");
    } else if (r.status == 401) {
      EXPECT_EQ(errorCode(r), "unauthorized");
    }
  }
}

// Over a raw socket, since a client library would trim the blanks the guard must see.
TEST_F(RunnerLocalTest, TokensWithBlanksAroundThemAreRefused) {
  const std::string t = kToken;
  const std::string get = "GET /companion/context";
  const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1";
  const std::pair<std::string, std::string> cases[] = {
      {get + host + "\r\nAuthorization: Bearer " + t, "200"},
      {get + host + "\r\nAuthorization:Bearer " + t, "200"},
      {get + host + "\r\nAuthorization: Bearer " + t + " ", "401"},
      {get + host + "\r\nAuthorization: Bearer " + t + "\t", "401"},
      {get + host + "\r\nAuthorization: Bearer " + t + "\r\n x", "401"},
      {get + host + "\r\nAuthorization: Bearer \t" + t, "401"},
      {get + host + "\r\nAuthorization:  Bearer  " + t, "401"},
      {get + "?token=" + t + host, "200"},
      {get + "?token=" + t + "%20" + host, "401"},
      {get + "?token=" + t + "%09" + host, "401"},
      {get + "?token=" + t + "+" + host, "401"},
      {get + "?token=%20" + t + host, "401"},
  };
  for (const auto& [head, status] : cases) {
    std::string got = rawExchange(runner_->port(), head);
    EXPECT_EQ(got.substr(0, 12).substr(9), status) << head << "\n" << got;
  }
}

TEST_F(RunnerLocalTest, NearMissTokensAreRefused) {
  // Every comparison runs over the whole length; a token that is right but for one place, or
  // right but too short or too long, is refused like any other.
  const std::string t = kToken;
  std::vector<std::string> misses = {t.substr(0, t.size() - 1),  t + "x",
                                     "x" + t.substr(1),          t.substr(0, t.size() - 1) + "x",
                                     std::string(t.size(), 'a'), ""};
  for (const auto& m : misses) {
    EXPECT_EQ(runner_->send("GET", "/companion/context", bearer(m)).status, 401) << m;
    EXPECT_EQ(runner_->send("GET", "/companion/context?token=" + m + "_").status, 401) << m;
  }
}

TEST_F(RunnerLocalTest, UnauthorisedBeforeMethodAndHead) {
  auto u = runner_->send("PATCH", "/workspaces");
  EXPECT_EQ(u.status, 401);
  auto a = runner_->send("PATCH", "/workspaces", bearer());
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body,
            "{\"error\":\"method_not_allowed\",\"message\":\"PATCH is not supported on this "
            "route\"}\n");
  EXPECT_FALSE(a.headers.has("Allow"));
  EXPECT_EQ(runner_->send("PUT", "/workspaces", bearer()).status, 405);
  EXPECT_EQ(runner_->send("POST", "/healthz").status, 405);
  EXPECT_EQ(runner_->send("HEAD", "/healthz").status, 405);
  EXPECT_EQ(runner_->send("HEAD", "/companion/context", bearer()).status, 405);
  EXPECT_EQ(runner_->send("get", "/companion/context", bearer()).status, 405);
}

TEST_F(RunnerLocalTest, UnknownPathsAndMissingServices) {
  for (const char* p : {"/healthz/", "/workspaces/", "/nope"}) {
    auto r = runner_->send("GET", p, bearer());
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "404 page not found\n") << p;
  }
  auto d = runner_->send("GET", "/docker/containers", bearer());
  EXPECT_EQ(d.status, 503);
  EXPECT_EQ(errorCode(d), "docker_unavailable");
  EXPECT_EQ(runner_->send("POST", "/runner/upgrade", bearer()).status, 501);
}

TEST(RunnerLocalLifecycle, MintedTokenThenOrderlyStop) {
  std::string dir = tempDir();
  std::string pid = dir + "/state/runner.pid";
  {
    Runner r(dir, 0,
             {{"RUNNER_PID_FILE", pid}, {"FLEET_SLOTS", "0"}, {"WORKSPACES_DIR", "rel/ws"}});
    ASSERT_TRUE(r.waitHealthy()) << r.log();
    EXPECT_TRUE(r.logHas("no TERMINAL_TOKEN given")) << r.log();
    EXPECT_TRUE(r.logHas("fleet(3 slots)")) << r.log();
    EXPECT_TRUE(r.logHas("auth=true")) << r.log();
    EXPECT_TRUE(r.logHas("workspaces=\\\"rel/ws\\\"")) << r.log();
    // The minted token is needed and never shown.
    EXPECT_EQ(r.send("GET", "/companion/context").status, 401);
    EXPECT_EQ(r.send("GET", "/companion/context", bearer()).status, 401);
    EXPECT_EQ(r.send("GET", "/healthz").status, 200);
    const RE2 hex64("[0-9a-f]{64}");
    EXPECT_FALSE(RE2::PartialMatch(r.log(), hex64)) << r.log();
    EXPECT_EQ(*base::fs::readFile(pid), std::to_string(r.proc().pid()) + "\n");

    ASSERT_TRUE(r.proc().signal(SIGTERM));
    const auto& out = r.proc().wait();
    EXPECT_TRUE(out.state.exited) << out.state.text();
    EXPECT_EQ(out.state.code, 0) << r.log();
    EXPECT_FALSE(base::fs::lstat(pid)) << "pid file left behind";
  }
  (void)base::fs::removeAll(dir);
}

TEST(RunnerLocalLifecycle, StartFailures) {
  std::string dir = tempDir();
  // A runner on a taken port fails with the bind error and writes no pid file.
  auto taken = base::http::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  struct Case {
    const char* name;
    int port;
    std::map<std::string, std::string> env;
    std::vector<std::string> wanted;
  };
  const std::string addr = "127.0.0.1:" + std::to_string(taken->port());
  const Case cases[] = {
      {"taken port",
       taken->port(),
       {{"TERMINAL_TOKEN", kToken}, {"RUNNER_PID_FILE", dir + "/taken.pid"}},
       {"level=ERROR", "msg=fatal", "listen tcp " + addr + ": bind: address already in use"}},
      {"no home",
       0,
       {{"HOME", std::string(testsupport::kUnset)}, {"RUNNER_PID_FILE", dir + "/home.pid"}},
       {"msg=fatal", "WORKSPACES_DIR unset and no home directory"}},
      {"bad slots",
       0,
       {{"FLEET_SLOTS", "3x"}, {"RUNNER_PID_FILE", dir + "/slots.pid"}},
       {"bad int env"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r(dir, c.port, c.env);
    const auto& out = r.proc().wait();
    EXPECT_TRUE(out.state.exited) << out.state.text();
    EXPECT_EQ(out.state.code, 1) << r.log();
    for (const auto& w : c.wanted) EXPECT_TRUE(r.logHas(w)) << w << "\n" << r.log();
    EXPECT_FALSE(base::fs::lstat(c.env.at("RUNNER_PID_FILE")));
  }
  (void)base::fs::removeAll(dir);
}

// The agents that /healthz reports come from the configured programs (here the fakes), probed
// with the cleaned environment; the usage ledger's folder is made at start, or its failure
// logged.
TEST(RunnerLocalLifecycle, AgentsAndUsageLedger) {
  const char* src = ::getenv("VEMORA_SOURCE_DIR");
  ASSERT_TRUE(src != nullptr && *src != '\0');
  std::string bin = std::string(src) + "/tests/support/bin/";
  std::string dir = tempDir();
  ASSERT_TRUE(base::fs::makeDirAll(dir + "/rec"));
  ASSERT_TRUE(base::fs::writeFileAtomic(dir + "/blocker", "x"));
  struct Case {
    const char* name;
    std::string ledgerPath;
    std::string disabled;  // the expected log line, or "" when the ledger opens
  };
  const Case cases[] = {
      {"default path", "", ""},
      {"folder cannot be made", dir + "/blocker/usage.jsonl",
       "usage ledger disabled: usage ledger dir: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = {
        {"TERMINAL_TOKEN", kToken},
        {"WORKSPACES_DIR", dir + "/ws"},
        {"CLAUDE_BIN", " " + bin + "claude "},
        {"CODEX_BIN", bin + "codex"},
        {"GEMINI_BIN", bin + "gemini"},
        {"GROK_BIN", bin + "grok"},
        {"FAKE_AGENT_DIR", dir + "/rec"},
    };
    if (!c.ledgerPath.empty()) env["USAGE_LEDGER_PATH"] = c.ledgerPath;
    Runner r(dir, 0, env);
    ASSERT_TRUE(r.waitHealthy()) << r.log();
    auto v = base::json::parse(r.send("GET", "/healthz?fresh=1").body);
    ASSERT_TRUE(v && v->is_object());
    const auto& agents = (*v)["agents"];
    ASSERT_EQ(agents.size(), 4u) << *v;
    EXPECT_EQ(agents["claude"]["note"], "Claude Max subscription");
    EXPECT_EQ(agents["codex"]["authMethod"], "chatgpt");
    EXPECT_EQ(agents["gemini"]["runtime"], "gemini-cli");  // no agy on the search path
    EXPECT_EQ(agents["grok"]["authenticated"], true);
    EXPECT_EQ((*v)["agentsAgeMs"], 0);
    auto seenEnv = base::fs::readFile(dir + "/rec/claude.status.env");
    ASSERT_TRUE(seenEnv);
    EXPECT_EQ(seenEnv->find(kToken), std::string::npos);
    if (c.disabled.empty()) {
      auto info = base::fs::stat(dir + "/home/.vemora");
      ASSERT_TRUE(info);
      EXPECT_EQ(info->mode & 0777, 0700u);
      EXPECT_FALSE(r.logHas("usage ledger disabled")) << r.log();
    } else {
      EXPECT_TRUE(r.logHas(c.disabled)) << r.log();
    }
  }
  (void)base::fs::removeAll(dir);
}

// A fresh runner answers the companion's status with the four tools and their sign-in state,
// reads its backlog settings, and keeps its economy files where the settings say.
TEST(RunnerLocalLifecycle, CompanionOnAFreshRunner) {
  const char* src = ::getenv("VEMORA_SOURCE_DIR");
  ASSERT_TRUE(src != nullptr && *src != '\0');
  std::string bin = std::string(src) + "/tests/support/bin/";
  std::string dir = tempDir();
  {
    Runner r(dir, 0,
             {{"TERMINAL_TOKEN", kToken},
              {"WORKSPACES_DIR", dir + "/ws"},
              {"CLAUDE_BIN", bin + "claude"},
              {"CODEX_BIN", bin + "codex"},
              {"GEMINI_BIN", bin + "gemini"},
              {"GROK_BIN", bin + "grok"},
              {"BACKLOG_PARALLEL", "0"},
              {"BACKLOG_RESERVE", "-2"},
              {"ECONOMY_CONFIG_PATH", dir + "/conf/economy.json"}});
    ASSERT_TRUE(r.waitHealthy()) << r.log();
    auto status = base::json::parse(r.send("GET", "/companion/status?fresh=1", bearer()).body);
    ASSERT_TRUE(status && status->is_object());
    EXPECT_EQ((*status)["ok"], true);
    EXPECT_EQ((*status)["agents"].size(), 4u) << *status;
    EXPECT_EQ((*status)["agents"]["claude"]["authenticated"], true);
    for (const char* p : {"claude", "codex", "gemini", "grok"}) {
      EXPECT_EQ((*status)["management"][p]["loginInProgress"], false) << p;
    }
    EXPECT_EQ(r.send("GET", "/companion/backlog", bearer()).body,
              R"({"paused":false,"maxParallel":1,"reserve":0,"items":[]})"
              "\n");
    auto economy = r.send("GET", "/companion/economy", bearer());
    EXPECT_EQ(economy.status, 200) << economy.body;
    EXPECT_EQ(economy.body, R"({"priceTableVersion":"none","connections":[]})"
                            "\n");
    base::http::ClientRequest put;
    put.method = "PUT";
    put.url = r.url("/companion/economy");
    put.headers = bearer();
    put.body = R"({"subscriptions":{"claude-cli":200}})";
    base::http::Client client;
    auto saved = client.send(base::Context::background(), put);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200) << saved->body;
    EXPECT_TRUE(base::fs::lstat(dir + "/conf/economy.json"));
  }
  {
    Runner bad(dir, 0, {{"TERMINAL_TOKEN", kToken}, {"BACKLOG_RESERVE", "one"}});
    const auto& out = bad.proc().wait();
    EXPECT_EQ(out.state.code, 1) << bad.log();
    EXPECT_TRUE(bad.logHas("bad int env")) << bad.log();
  }
  (void)base::fs::removeAll(dir);
}

}  // namespace
