#include "runner/internal/httpapi/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "runner/internal/fleet/agents.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/health_http.h"
#include "runner/internal/terminal/registry.h"
#include "runner/internal/terminal/session.h"
#include "runner/internal/workspace/files.h"

namespace runner::httpapi {

using runner::fleet::AgentBinaries;
using runner::fleet::AgentCache;
using runner::fleet::AgentMap;
using runner::workspace::Manager;
using runner::workspace::removeStalePutFiles;
using runner::workspace::writeFilesBeneath;

struct ServerTestAccess {
  static busyMeter& jobs(Server& s) { return s.commons_.jobs; }
  static terminal::Registry& terms(Server& s) { return *s.commons_.terms; }
  static void setUpgrade(Server& s, std::function<base::Status()> hook) {
    s.feature<HealthHttp>().upgrade_ = std::move(hook);
  }
};

namespace {

using base::http::Headers;
using base::http::Request;
using base::http::ResponseRecorder;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kOrigin = "http://127.0.0.1:5199";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "wsserver.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = *base::fs::realPath(tmpl);
    // A probe that never ends while the server lives: the health answer has no agent data.
    auto cache = std::make_shared<AgentCache>([](const base::Context& ctx, const AgentBinaries&) {
      ctx.wait();
      return AgentMap{};
    });
    server_ = NewServer(
        std::make_shared<Manager>(Manager{root_}), kToken, {}, nullptr,
        {WithAllowedOrigins({kOrigin, "https://app.example/", "  ", ""}), WithAgentCache(cache)});
    server_->Register(mux_);
  }
  void TearDown() override {
    server_.reset();
    (void)base::fs::removeAll(root_);
  }

  ResponseRecorder serve(std::string method, std::string target, Headers h = {},
                         std::string body = {}) {
    Request r(std::move(method), target, std::move(h), std::move(body));
    ResponseRecorder w;
    mux_.serveHTTP(w, r);
    return w;
  }
  static Headers bearer(std::string_view token = kToken) {
    return Headers{{"Authorization", "Bearer " + std::string(token)}};
  }
  static std::string code(const ResponseRecorder& w) {
    auto v = base::json::parse(w.body());
    if (!v || !v->is_object() || !v->contains("error")) return "";
    return (*v)["error"].get<std::string>();
  }

  std::string root_;
  std::unique_ptr<Server> server_;
  base::http::Mux mux_;
};

// A request path for a pattern: every wildcard becomes "x".
std::string samplePathFor(const std::string& pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      size_t end = pattern.find('}', i);
      out += "x";
      i = end + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

TEST_F(ServerTest, RouteTableShape) {
  auto table = server_->routeTable();
  ASSERT_EQ(table.size(), 177u);
  std::map<std::string, int> byMethod;
  std::map<size_t, int> bySize;
  int rows = 0, withID = 0, noWildcard = 0, open = 0;
  std::set<std::string> patterns;
  for (const auto& r : table) {
    EXPECT_TRUE(patterns.insert(r.pattern).second) << r.pattern;
    bySize[r.methods.size()]++;
    for (const auto& m : r.methods) {
      byMethod[m.method]++;
      rows++;
      EXPECT_TRUE(m.handler) << r.pattern << " " << m.method;
    }
    if (r.pattern.find("{id}") != std::string::npos) withID++;
    if (r.pattern.find('{') == std::string::npos) noWildcard++;
    if (r.open) open++;
  }
  EXPECT_EQ(rows, 213);
  EXPECT_EQ(byMethod["GET"], 95);
  EXPECT_EQ(byMethod["POST"], 98);
  EXPECT_EQ(byMethod["PUT"], 5);
  EXPECT_EQ(byMethod["DELETE"], 15);
  EXPECT_EQ(bySize[1], 144);
  EXPECT_EQ(bySize[2], 30);
  EXPECT_EQ(bySize[3], 3);
  EXPECT_EQ(withID, 107);
  EXPECT_EQ(noWildcard, 63);
  EXPECT_EQ(open, 1);
  EXPECT_EQ(table.front().pattern, "/healthz");
  EXPECT_TRUE(table.front().open);
  EXPECT_EQ(table[1].pattern, "/runner/upgrade");
  EXPECT_EQ(table.back().pattern, "/runs/{id}/cancel");
}

TEST_F(ServerTest, MoreSpecificPatternWins) {
  struct Case {
    const char* path;
    const char* pattern;
  };
  const Case cases[] = {
      {"/companion/backlog/pause", "/companion/backlog/pause"},
      {"/companion/backlog/resume", "/companion/backlog/resume"},
      {"/companion/backlog/b1", "/companion/backlog/{id}"},
      {"/docker/containers/c1/logs", "/docker/containers/{id}/logs"},
      {"/docker/containers/c1/stop", "/docker/containers/{id}/{action}"},
      {"/workspaces/w/git/review/settings", "/workspaces/{id}/git/review/settings"},
      {"/workspaces/w/git/review/r1", "/workspaces/{id}/git/review/{rid}"},
      {"/workspaces/w/files", "/workspaces/{id}/files"},
      {"/workspaces/w/files/a/b.txt", "/workspaces/{id}/files/{path...}"},
      {"/workspaces/open-local", "/workspaces/open-local"},
      {"/worlds/w1/up", "/worlds/{id}/{action}"},
  };
  for (const auto& c : cases) EXPECT_EQ(mux_.match(c.path).pattern, c.pattern) << c.path;
  auto m = mux_.match("/workspaces/w/files/a/b.txt");
  bool found = false;
  for (const auto& [k, v] : m.values) {
    if (k == "path") {
      EXPECT_EQ(v, "a/b.txt");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ServerTest, MethodRowsDecideBeforeWildcards) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"DELETE", "/companion/backlog/pause", 405},
      {"DELETE", "/companion/backlog/resume", 405},
      {"POST", "/companion/backlog/b1", 405},
      {"POST", "/docker/containers/c1/logs", 405},
      {"PUT", "/workspaces", 405},
      {"HEAD", "/companion/context", 405},
      {"get", "/companion/context", 405},
      {"GET", "/companion/context", 200},
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.path, bearer());
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(w.body(), std::string("{\"error\":\"method_not_allowed\",\"message\":\"") +
                              c.method + " is not supported on this route\"}\n");
      EXPECT_FALSE(w.headers().has("Allow"));
    }
  }
}

TEST_F(ServerTest, UnknownPathsGetPlainNotFound) {
  for (const char* p : {"/healthz/", "/workspaces/", "/nope"}) {
    auto w = serve("GET", p, bearer());
    EXPECT_EQ(w.code(), 404) << p;
    EXPECT_EQ(w.body(), "404 page not found\n") << p;
  }
}

TEST_F(ServerTest, CompanionContext) {
  auto w = serve("GET", "/companion/context", bearer());
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{}\n");
  auto u = serve("GET", "/companion/context");
  EXPECT_EQ(u.code(), 401);
  EXPECT_EQ(u.body(), "{\"error\":\"unauthorized\",\"message\":\"missing or invalid token\"}\n");
}

TEST_F(ServerTest, Origins) {
  struct Case {
    const char* origin;  // nullptr: no header
    int status;
    const char* echoed;  // expected Access-Control-Allow-Origin
  };
  const Case cases[] = {
      {nullptr, 200, "*"},
      {"", 200, "*"},
      {kOrigin, 200, kOrigin},
      {"http://127.0.0.1:5199/", 200, kOrigin},
      {"http://127.0.0.1:5199//", 403, nullptr},
      {"https://app.example", 200, "https://app.example"},
      {"https://app.example/", 200, "https://app.example"},
      {"null", 403, nullptr},
      {"http://127.0.0.1:5198", 403, nullptr},
      {"HTTP://127.0.0.1:5199", 403, nullptr},
      {"  ", 403, nullptr},
  };
  for (const auto& c : cases) {
    Headers h = bearer();
    if (c.origin != nullptr) h.add("Origin", c.origin);
    auto w = serve("GET", "/companion/context", h);
    std::string label = c.origin ? c.origin : "(none)";
    EXPECT_EQ(w.code(), c.status) << label;
    if (c.status == 403) {
      EXPECT_EQ(code(w), "origin_forbidden") << label;
      for (const auto& [k, v] : w.headers()) {
        EXPECT_EQ(k.rfind("Access-Control-", 0), std::string::npos) << label << " " << k;
      }
      continue;
    }
    EXPECT_EQ(w.headers().get("Access-Control-Allow-Origin"), c.echoed) << label;
    bool withOrigin = std::string(c.echoed) != "*";
    EXPECT_EQ(w.headers().has("Access-Control-Allow-Credentials"), withOrigin) << label;
    EXPECT_EQ(w.headers().get("Vary"), withOrigin ? "Origin" : "") << label;
    EXPECT_EQ(w.headers().get("Access-Control-Allow-Headers"),
              "Authorization, Content-Type, If-None-Match");
    EXPECT_EQ(w.headers().get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  }
}

TEST_F(ServerTest, RefusedOriginEverywhere) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/healthz"}, {"OPTIONS", "/healthz"}, {"OPTIONS", "/workspaces"}}) {
    auto w = serve(method, path, {{"Origin", "https://evil.example"}});
    EXPECT_EQ(w.code(), 403) << method << path;
    EXPECT_FALSE(w.headers().has("Access-Control-Allow-Origin"));
  }
}

TEST_F(ServerTest, PreflightOnEveryRoute) {
  for (const auto& route : server_->routeTable()) {
    auto w = serve("OPTIONS", samplePathFor(route.pattern), {{"Origin", kOrigin}});
    ASSERT_EQ(w.code(), 204) << route.pattern;
    EXPECT_EQ(w.body(), "") << route.pattern;
    EXPECT_EQ(w.headers().get("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(w.headers().get("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(w.headers().get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(w.headers().get("Vary"), "Origin");
    EXPECT_EQ(w.headers().get("Access-Control-Allow-Headers"),
              "Authorization, Content-Type, If-None-Match");
    EXPECT_EQ(w.headers().get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  }
}

TEST_F(ServerTest, EveryRouteButHealthzNeedsTheToken) {
  for (const auto& route : server_->routeTable()) {
    for (const auto& m : route.methods) {
      auto w = serve(m.method, samplePathFor(route.pattern));
      if (route.open) {
        EXPECT_EQ(w.code(), 200) << route.pattern;
      } else {
        EXPECT_EQ(w.code(), 401) << m.method << " " << route.pattern;
      }
    }
  }
}

TEST_F(ServerTest, TokenPlaces) {
  const std::string t = kToken;
  struct Case {
    std::string query;
    std::optional<std::string> auth;
    int status;
  };
  const Case cases[] = {
      {"?token=" + t, std::nullopt, 200},
      {"?token=" + t, "Bearer wrong", 200},
      {"?token=wrong", std::nullopt, 401},
      {"?token=wrong", "Bearer " + t, 401},
      {"?token=", std::nullopt, 401},
      {"?token=&x=1", "Bearer " + t, 200},
      {"?token=" + t + "&token=wrong", std::nullopt, 200},
      {"?token=wrong&token=" + t, std::nullopt, 401},
      {"?token=" + t.substr(1), std::nullopt, 401},
      {"", "Bearer " + t, 200},
      {"", "bearer " + t, 401},
      {"", "Bearer  " + t, 401},
      {"", "Bearer " + t + " ", 401},
      {"", "Bearer " + t.substr(0, 63), 401},
      {"", "Bearer " + t + "0", 401},
      {"", "Bearer ", 401},
      {"", "Bearer", 401},
      {"", t, 401},
      {"", std::nullopt, 401},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.auth) h.add("Authorization", *c.auth);
    auto w = serve("GET", "/companion/context" + c.query, h);
    EXPECT_EQ(w.code(), c.status) << c.query << " | " << c.auth.value_or("(none)");
  }
}

TEST_F(ServerTest, UnauthorisedBeforeMethod) {
  auto w = serve("PATCH", "/workspaces");
  EXPECT_EQ(w.code(), 401);
  auto a = serve("PATCH", "/workspaces", bearer());
  EXPECT_EQ(a.code(), 405);
  EXPECT_EQ(code(a), "method_not_allowed");
  // /healthz is open: its method check needs no token.
  auto p = serve("POST", "/healthz");
  EXPECT_EQ(p.code(), 405);
}

TEST_F(ServerTest, HealthzMembers) {
  for (const auto& h : {Headers{}, bearer("wrong"), bearer()}) {
    auto w = serve("GET", "/healthz", h);
    ASSERT_EQ(w.code(), 200);
    auto v = base::json::parse(w.body());
    ASSERT_TRUE(v);
    std::vector<std::string> keys;
    for (const auto& [k, val] : v->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"agents", "agentsAgeMs", "build", "busy", "companion",
                                              "liveShells", "ok", "pid", "workspaces"}));
    EXPECT_TRUE((*v)["agents"].is_object());
    EXPECT_TRUE((*v)["agents"].empty());
    EXPECT_EQ((*v)["agentsAgeMs"], -1);
    EXPECT_EQ((*v)["build"], "0.7.84");
    EXPECT_EQ((*v)["busy"], 0);
    EXPECT_EQ((*v)["liveShells"], 0);
    EXPECT_EQ((*v)["pid"], ::getpid());
    EXPECT_EQ((*v)["ok"], true);
    EXPECT_EQ((*v)["companion"], true);
    EXPECT_EQ((*v)["workspaces"], true);
  }
}

TEST_F(ServerTest, BusyMeter) {
  auto end1 = ServerTestAccess::jobs(*server_).begin();
  auto end2 = ServerTestAccess::jobs(*server_).begin();
  EXPECT_EQ(server_->Busy(), 2);
  end1();
  end1();  // a second run does nothing
  auto copy = end2;
  copy();
  end2();  // copies share the one flag
  EXPECT_EQ(server_->Busy(), 0);
  auto w = serve("GET", "/healthz");
  EXPECT_EQ(base::json::parse(w.body())->at("busy"), 0);
}

TEST_F(ServerTest, LiveShellsCount) {
  auto& reg = ServerTestAccess::terms(*server_);
  auto start = []() -> base::Result<std::unique_ptr<terminal::PtySession>> {
    auto s = terminal::Start("/bin/cat", {}, "", std::nullopt);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<terminal::PtySession>(std::move(*s));
  };
  auto live = reg.Ensure(start, "", "ws", "cat", "", "");
  ASSERT_TRUE(live) << live.error().message();
  auto end = ServerTestAccess::jobs(*server_).begin();
  EXPECT_EQ(server_->Busy(), 2);
  auto h = base::json::parse(serve("GET", "/healthz").body());
  EXPECT_EQ(h->at("liveShells"), 1);
  EXPECT_EQ(h->at("busy"), 2);
  end();
  // Without a replace hook the live shell changes nothing.
  EXPECT_EQ(serve("POST", "/runner/upgrade", bearer()).code(), 501);
  server_->Close();
  EXPECT_EQ(reg.LiveCount(), 0u);
  EXPECT_EQ(server_->Busy(), 0);
}

TEST_F(ServerTest, BusyCountsLiveShellsAndRunningScripts) {
  ASSERT_TRUE(base::fs::makeDirAll(root_ + "/ws"));
  auto& reg = ServerTestAccess::terms(*server_);
  auto start = []() -> base::Result<std::unique_ptr<terminal::PtySession>> {
    auto s = terminal::Start("/bin/cat", {}, "", std::nullopt);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<terminal::PtySession>(std::move(*s));
  };
  ASSERT_TRUE(reg.Ensure(start, "", "ws", "cat", "", ""));
  Headers h = bearer();
  h.add("Content-Type", "application/json");
  auto made = serve("POST", "/workspaces/ws/script-runs", h, R"({"cmd":"sleep 30"})");
  ASSERT_EQ(made.code(), 201) << made.body();
  EXPECT_EQ(server_->Busy(), 2);
  EXPECT_EQ(base::json::parse(serve("GET", "/healthz").body())->at("busy"), 2);
  std::string run = base::json::parse(made.body())->at("id").get<std::string>();
  EXPECT_EQ(serve("POST", "/workspaces/ws/script-runs/" + run + "/cancel", bearer()).code(), 200);
  server_->Close();
  EXPECT_EQ(server_->Busy(), 0);
}

TEST_F(ServerTest, NulBytesRefusedAfterTheGuard) {
  ASSERT_TRUE(base::fs::makeDirAll(root_ + "/ws"));
  ASSERT_TRUE(base::fs::writeFileAtomic(root_ + "/ws/a\tb", "tab", 0644));
  ASSERT_TRUE(base::fs::makeDirAll(root_ + "/empty"));
  const std::string nul = R"({"error":"bad_request","message":"path may not contain a NUL byte"})"
                          "\n";
  Headers json = bearer();
  json.add("Content-Type", "application/json");
  struct Case {
    const char* method;
    std::string target;
    Headers h;
    std::string body;
    int status;
    bool nulAnswer;
  };
  const Case cases[] = {
      {"GET", "/workspaces/ws/files/.git%00/config", {}, "", 401, false},
      {"GET", "/workspaces/ws/files/.git%00/config", bearer(), "", 400, true},
      {"PUT", "/workspaces/ws/files/.git%00/config", bearer(), "x", 400, true},
      {"GET", "/workspaces/nope%00/tree", bearer(), "", 400, true},
      {"POST", "/workspaces/ws/rename", json,
       R"({"from":"a\tb","to":".git\u0000/config","type":"file"})", 400, true},
      {"POST", "/workspaces/ws/dirs", json, R"({"path":".git\u0000"})", 400, true},
      // A body path is refused before the workspace is looked up or anything else is checked.
      {"POST", "/workspaces/nope/dirs", json, R"({"path":"a\u0000"})", 400, true},
      {"POST", "/workspaces/nope/rename", json, R"({"from":"a","to":"b\u0000","type":"x"})", 400,
       true},
      {"POST", "/workspaces/nope/materialize", json, R"({"files":{"a\u0000":"x"}})", 400, true},
      {"POST", "/workspaces/nope/script-runs", json, R"({"cmd":"true","cwd":"a\u0000"})", 400,
       true},
      {"POST", "/workspaces", json, R"({"id":"ws\u0000","gitUrl":"x"})", 400, true},
      {"POST", "/workspaces/create-local", json, R"({"parent":"/tmp\u0000","name":"x"})", 400,
       true},
      {"POST", "/workspaces/open-local", json, R"({"path":"/tmp\u0000"})", 400, true},
      {"POST", "/groups", json, R"({"id":"ws","group":"g\u0000"})", 400, true},
      {"POST", "/workspaces/nope/dirs", json, R"({"path":"a"})", 404, false},
      // File content is no path: a NUL in it stays allowed.
      {"POST", "/workspaces/empty/materialize", json, R"({"files":{"a.txt":"x\u0000y"}})", 200,
       false},
      {"GET", "/workspaces/ws/files/a%09b", bearer(), "", 200, false},  // other control bytes pass
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.target, c.h, c.body);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.target << " " << w.body();
    if (c.nulAnswer) {
      EXPECT_EQ(w.body(), nul) << c.target;
    }
  }
  EXPECT_FALSE(base::fs::stat(root_ + "/ws/.git"));
}

TEST(StalePutFiles, RemovedWhenOlderThanTheStart) {
  std::string tmpl = ::testing::TempDir() + "wsstale.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string root = *base::fs::realPath(tmpl);
  ASSERT_TRUE(base::fs::makeDirAll(root + "/ws/sub"));
  const std::string stale = root + "/ws/sub/.vemora-put-Ab12Cd";
  const std::string kept = root + "/ws/sub/.vemora-putting";
  ASSERT_TRUE(base::fs::writeFileAtomic(stale, "half", 0600));
  ASSERT_TRUE(base::fs::writeFileAtomic(kept, "mine", 0600));
  auto start = std::chrono::system_clock::now() + std::chrono::seconds(1);
  removeStalePutFiles(root, start, std::stop_token());
  EXPECT_FALSE(base::fs::stat(stale));
  EXPECT_TRUE(base::fs::stat(kept));
  // One written after the start belongs to a PUT under way.
  ASSERT_TRUE(base::fs::writeFileAtomic(stale, "half", 0600));
  removeStalePutFiles(root, start - std::chrono::hours(1), std::stop_token());
  EXPECT_TRUE(base::fs::stat(stale));
  (void)base::fs::removeAll(root);
}

// A folder swapped for a link to a folder outside while PUTs and GETs run: no write lands
// outside and no read answers outside content, whatever the timing.
TEST_F(ServerTest, FolderSwappedForLinkNeverLeadsOutside) {
  // Once with openat2 and once with the descriptor walk that stands in where it is missing.
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    base::fs::detail::setForceWalk(walk);
    (void)base::fs::removeAll(root_ + "/ws");
    std::string outTmpl = ::testing::TempDir() + "wsoutside.XXXXXX";
    ASSERT_NE(::mkdtemp(outTmpl.data()), nullptr);
    std::string out = *base::fs::realPath(outTmpl);
    ASSERT_TRUE(base::fs::writeFileAtomic(out + "/f", "OUTSIDE", 0644));
    ASSERT_TRUE(base::fs::makeDirAll(root_ + "/ws/d"));
    ASSERT_TRUE(base::fs::writeFileAtomic(root_ + "/ws/d/f", "inside", 0644));
    ASSERT_TRUE(base::fs::symlink(out, root_ + "/ws/alt"));

    std::atomic<bool> stop{false};
    std::atomic<int> outsideReads{0}, requests{0};
    std::thread swapper([&] {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      for (int i = 0; i < 2'000'000 && std::chrono::steady_clock::now() < end; ++i) {
        // Exchanges the real folder and the link in one step, back and forth.
        if (::renameat2(AT_FDCWD, (root_ + "/ws/d").c_str(), AT_FDCWD, (root_ + "/ws/alt").c_str(),
                        RENAME_EXCHANGE) != 0) {
          ADD_FAILURE() << "exchange: " << errno;
          break;
        }
      }
      stop = true;
    });
    auto client = [&](int n) {
      std::string name = "/workspaces/ws/files/d/new" + std::to_string(n) + ".txt";
      while (!stop) {
        (void)serve("PUT", name, bearer(), "written");
        auto g = serve("GET", "/workspaces/ws/files/d/f", bearer());
        if (g.body().find("OUTSIDE") != std::string::npos) ++outsideReads;
        requests += 2;
      }
    };
    std::thread c1(client, 1), c2(client, 2);
    swapper.join();
    c1.join();
    c2.join();

    EXPECT_GT(requests.load(), 0);
    EXPECT_EQ(outsideReads.load(), 0);
    auto left = base::fs::readDir(out);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u) << "a write landed outside: " << (*left)[left->size() - 1].name;
    EXPECT_EQ(*base::fs::readFile(out + "/f"), "OUTSIDE");
    (void)base::fs::removeAll(out);
  }
  base::fs::detail::setForceWalk(false);
}

// The files of a new project or a materialize go in beneath the folder's descriptor: a folder
// that became a link to outside after the paths were checked takes no write outside.
TEST(WriteFilesBeneath, AFolderSwappedForALinkTakesNoWriteOutside) {
  std::string tmpl = ::testing::TempDir() + "wsbeneath.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string top = *base::fs::realPath(tmpl);
  std::string ws = top + "/ws", out = top + "/out";
  ASSERT_TRUE(base::fs::makeDirAll(ws + "/in"));
  ASSERT_TRUE(base::fs::makeDirAll(out));
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    base::fs::detail::setForceWalk(walk);
    (void)base::fs::removeAll(ws + "/d");
    ASSERT_TRUE(base::fs::symlink(out, ws + "/d"));
    auto root = base::fs::openRoot(ws);
    ASSERT_TRUE(root);
    int64_t written = 0;
    auto st = writeFilesBeneath(root->get(), {{"a.txt", "A"}, {"d/x/y.txt", "Y"}}, written);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(base::fs::kOutside)) << st.error().message();
    EXPECT_EQ(written, 1);
    EXPECT_EQ(base::fs::readDir(out)->size(), 0u);
    // A link that stays inside is followed.
    (void)base::fs::removeAll(ws + "/d");
    ASSERT_TRUE(base::fs::symlink("in", ws + "/d"));
    written = 0;
    ASSERT_TRUE(writeFilesBeneath(root->get(), {{"d/x/y.txt", "Y"}}, written));
    EXPECT_EQ(written, 1);
    EXPECT_EQ(*base::fs::readFile(ws + "/in/x/y.txt"), "Y");
  }
  base::fs::detail::setForceWalk(false);
  (void)base::fs::removeAll(top);
}

TEST_F(ServerTest, PathsOverTheSystemLimitsAreBadRequests) {
  ASSERT_TRUE(base::fs::makeDirAll(root_ + "/ws"));
  std::string deep = "a";
  for (int i = 1; i < 40000; ++i) deep += "/a";
  Headers json = bearer();
  json.add("Content-Type", "application/json");
  struct Case {
    const char* method;
    std::string target;
    Headers h;
    std::string body;
  };
  const Case cases[] = {
      {"PUT", "/workspaces/ws/files/" + deep, bearer(), "x"},
      {"GET", "/workspaces/ws/files/" + deep, bearer(), ""},
      {"DELETE", "/workspaces/ws/files/" + deep, bearer(), ""},
      {"DELETE", "/workspaces/ws/dirs/" + deep, bearer(), ""},
      {"GET", "/workspaces/ws/tree?path=" + deep, bearer(), ""},
      {"POST", "/workspaces/ws/dirs", json, R"({"path":")" + deep + R"("})"},
      {"POST", "/workspaces/ws/rename", json,
       R"({"from":"x","to":")" + deep + R"(","type":"file"})"},
      {"PUT", "/workspaces/ws/files/" + std::string(300, 'n'), bearer(), "x"},
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.target, c.h, c.body);
    EXPECT_EQ(w.code(), 400) << c.method << " " << c.target.substr(0, 40) << " " << w.body();
    EXPECT_EQ(code(w), "bad_request") << c.method << " " << c.target.substr(0, 40);
  }
}

TEST_F(ServerTest, UpgradeWithoutHook) {
  for (int i = 0; i < 2; ++i) {
    auto w = serve("POST", "/runner/upgrade", bearer());
    EXPECT_EQ(w.code(), 501);
    EXPECT_EQ(w.body(),
              "{\"error\":\"no_upgrade\",\"message\":\"this build cannot replace itself in place "
              "— stop and start the runner instead\"}\n");
  }
}

TEST_F(ServerTest, UpgradeWithHookAnswersFirst) {
  const std::string answer = "{\"replacing\":true,\"shells\":0}\n";
  std::atomic<int> calls{0};
  std::atomic<bool> answeredFirst{false};
  // The hook's task starts after the handler's last write, so it may read the recorder: what it
  // sees is whether the answer was complete before the hook ran, whatever the machine's speed.
  ResponseRecorder w;
  ServerTestAccess::setUpgrade(*server_, [&]() -> base::Status {
    answeredFirst = w.code() == 202 && w.body() == answer && w.flushes() >= 1;
    calls++;
    return {};
  });
  Request r("POST", "/runner/upgrade", bearer(), "");
  mux_.serveHTTP(w, r);
  EXPECT_EQ(w.code(), 202);
  EXPECT_EQ(w.body(), answer);
  EXPECT_GE(w.flushes(), 1);
  server_->Close();  // joins the hook's task
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(answeredFirst.load());
}

TEST_F(ServerTest, WsDir) {
  ASSERT_TRUE(base::fs::makeDirAll(root_ + "/real"));
  ASSERT_TRUE(base::fs::symlink(root_ + "/real", root_ + "/alias"));
  ASSERT_TRUE(base::fs::writeFileAtomic(root_ + "/file", "x", 0644));
  struct Case {
    const char* id;
    int status;  // 0: found
    std::string dir;
  };
  const Case cases[] = {
      {"real", 0, root_ + "/real"},
      {"alias", 0, root_ + "/real"},
      {"..", 400, ""},
      {"missing", 404, ""},
      {"file", 404, ""},
  };
  for (const auto& c : cases) {
    Request r("GET", "/workspaces/x/tree");
    r.setPathValue("id", c.id);
    ResponseRecorder w;
    auto got = resolveWorkspace(w, r, Manager{root_});
    if (c.status == 0) {
      ASSERT_TRUE(got) << c.id;
      EXPECT_EQ(got->dir, c.dir);
      EXPECT_EQ(got->id, c.id);
      EXPECT_FALSE(w.headerWritten());
    } else {
      EXPECT_FALSE(got) << c.id;
      EXPECT_EQ(w.code(), c.status) << c.id;
    }
  }
  Request r("GET", "/x");
  r.setPathValue("id", "missing");
  ResponseRecorder w;
  (void)resolveWorkspace(w, r, Manager{root_});
  EXPECT_EQ(w.body(), "{\"error\":\"not_found\",\"message\":\"workspace not found\"}\n");
}

TEST_F(ServerTest, WildcardPath) {
  Request r("GET", "/x");
  r.setPathValue("path", "src/a.txt");
  ResponseRecorder w;
  auto got = wildcardPath(w, r, root_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->abs, root_ + "/src/a.txt");
  EXPECT_EQ(got->rel, "src/a.txt");

  Request bad("GET", "/x");
  bad.setPathValue("path", ".git/config");
  ResponseRecorder bw;
  EXPECT_FALSE(wildcardPath(bw, bad, root_));
  EXPECT_EQ(bw.code(), 400);
  EXPECT_EQ(bw.body(),
            "{\"error\":\"bad_request\",\"message\":\"paths under .git/ are off limits\"}\n");
}

TEST_F(ServerTest, NoOptionsRefusesEveryOrigin) {
  auto bare = NewServer(std::make_shared<Manager>(Manager{root_}), kToken, {}, nullptr);
  base::http::Mux mux;
  bare->Register(mux);
  Request r("GET", "/healthz", {{"Origin", kOrigin}});
  ResponseRecorder w;
  mux.serveHTTP(w, r);
  EXPECT_EQ(w.code(), 403);
  Request plain("GET", "/docker/containers", bearer());
  ResponseRecorder pw;
  mux.serveHTTP(pw, plain);
  EXPECT_EQ(pw.code(), 503);
  EXPECT_EQ(code(pw), "docker_unavailable");
}

}  // namespace
}  // namespace runner::httpapi
