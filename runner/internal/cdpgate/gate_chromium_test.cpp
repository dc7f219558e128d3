// The gate in front of a real Chromium from the pool: the browser listens on no TCP port, the
// door answers only a client that holds its secret, the DevTools protocol works through it (the
// client's own sessions included), and closing the door ends the browser.

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "runner/internal/browserpool/playwright.h"
#include "runner/internal/cdpgate/gate.h"
#include "tests/support/chromium.h"
#include "tests/support/eventually.h"

namespace runner::cdpgate {
namespace {

using namespace std::chrono_literals;
using base::json::Value;

base::Context inTime(base::Duration d) {
  auto [ctx, cancel] = base::withTimeout(base::Context(), d);
  (void)cancel;
  return ctx;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<int> pids() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid > 0) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// The processes whose command line names `mark`, and all their descendants.
std::set<int> processesOf(const std::string& mark) {
  std::map<int, int> parent;
  std::set<int> found;
  for (int pid : pids()) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
    if (slurp("/proc/" + std::to_string(pid) + "/cmdline").find(mark) != std::string::npos)
      found.insert(pid);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent) {
      if (found.contains(ppid) && found.insert(pid).second) grew = true;
    }
  }
  return found;
}

// The listening TCP sockets (IPv4 and IPv6) that any of `procs` holds open, by their local
// address as /proc/net/tcp{,6} of the process's own network writes it.
std::vector<std::string> listeningSockets(const std::set<int>& procs) {
  std::set<std::string> inodes;
  for (int pid : procs) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    auto entries = base::fs::readDir(fds);
    if (!entries) continue;
    for (const auto& e : *entries) {
      auto target = base::fs::readLink(fds + "/" + e.name);
      if (target && target->starts_with("socket:[")) {
        inodes.insert(target->substr(8, target->size() - 9));
      }
    }
  }
  std::set<std::string> out;
  for (int pid : procs) {
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
      std::istringstream lines(slurp("/proc/" + std::to_string(pid) + table));
      std::string line;
      std::getline(lines, line);
      while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (state == "0A" && inodes.contains(inode)) out.insert(local);
      }
    }
  }
  return {out.begin(), out.end()};
}

TEST(GateChromium, TheBrowsersDevToolsAreReachableOnlyThroughTheDoorsSecret) {
  testsupport::ChromiumHome home;
  VEMORA_NEED_CHROMIUM(home);
  const std::string profiles = home.path() + "/profiles";
  auto pool = std::make_shared<browserpool::Pool>(
      std::make_shared<browserpool::PlaywrightDriver>(
          profiles, browserpool::Places{home.browsers(), home.driver()},
          testsupport::ChromiumHome::hostScript()),
      2, nullptr);
  {
    Gate g([pool](const std::string& key, const std::string& desk) -> base::Result<Browser> {
      auto s = pool->Open(base::Context(), {"agent:" + key, desk, 0, 0});
      if (!s) return base::fail(s.error());
      return Browser{[pool, id = s->id](const std::string& target, browserpool::DevToolsSink sink) {
                       return pool->DevTools(id, target, std::move(sink));
                     },
                     [pool, id = s->id] { (void)pool->Close(base::Context(), id); }};
    });
    auto door = g.Open("t1", "desk");
    ASSERT_TRUE(door);
    auto version = base::http::Client().get(inTime(60s), *door + "/json/version");
    ASSERT_TRUE(version) << version.error().message();
    ASSERT_EQ(version->status, 200) << version->body;
    auto v = base::json::parse(version->body);
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)["Browser"].get<std::string>().find("Chrome") != std::string::npos)
        << version->body;
    std::string socket = (*v)["webSocketDebuggerUrl"].get<std::string>();
    EXPECT_TRUE(socket.starts_with("ws://" + door->substr(7) + "/devtools/browser/")) << socket;
    auto sessions = pool->List();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].owner, "agent:t1");
    EXPECT_FALSE(sessions[0].toJSON().contains("cdp"));

    // The browser holds no listening TCP socket another account could dial.
    auto browser = processesOf(profiles);
    ASSERT_FALSE(browser.empty()) << "no browser process found";
    EXPECT_EQ(listeningSockets(browser), std::vector<std::string>{});

    // Another account knows the port but not the secret.
    std::string bare = door->substr(0, door->find('/', 7));
    for (const char* path : {"/json/version", "/json/list", "/devtools/browser/x"}) {
      auto res = base::http::Client().get(inTime(10s), bare + path);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403) << path;
    }

    auto ws = base::http::dial(inTime(20s), socket);
    ASSERT_TRUE(ws) << ws.error().message();
    auto call = [&](Value m) -> Value {
      int64_t id = m["id"];
      if (!(*ws)->writeText(inTime(10s), base::json::encode(m))) return nullptr;
      for (;;) {
        auto answer = (*ws)->read(inTime(20s));
        if (!answer) return nullptr;
        auto a = base::json::parse(answer->data);
        if (a && a->value("id", int64_t{0}) == id) return *a;
      }
    };
    Value got = call(Value{{"id", 1}, {"method", "Browser.getVersion"}});
    EXPECT_TRUE(got["result"]["product"].get<std::string>().find("Chrome") != std::string::npos)
        << got;
    // A page and a session of the client's own, as a DevTools client makes them.
    got = call(Value{
        {"id", 2}, {"method", "Target.createTarget"}, {"params", Value{{"url", "about:blank"}}}});
    std::string target = got["result"].value("targetId", std::string());
    ASSERT_FALSE(target.empty()) << got;
    got = call(Value{{"id", 3},
                     {"method", "Target.attachToTarget"},
                     {"params", Value{{"targetId", target}, {"flatten", true}}}});
    std::string session = got["result"].value("sessionId", std::string());
    ASSERT_FALSE(session.empty()) << got;
    got = call(Value{{"id", 4},
                     {"sessionId", session},
                     {"method", "Runtime.evaluate"},
                     {"params", Value{{"expression", "6 * 7"}}}});
    EXPECT_EQ(got["result"]["result"]["value"], 42) << got;
    EXPECT_EQ(got["sessionId"], session);
    // A session the client did not make is not its to use.
    got = call(Value{{"id", 5}, {"sessionId", "NOT-MINE"}, {"method", "Runtime.evaluate"}});
    EXPECT_TRUE(got.contains("error")) << got;
    (*ws)->closeNow();

    // A page socket from the list speaks to its page.
    auto list = base::http::Client().get(inTime(20s), *door + "/json/list");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->status, 200) << list->body;
    auto targets = base::json::parse(list->body);
    ASSERT_TRUE(targets && targets->is_array() && !targets->empty()) << list->body;
    std::string pageSocket = (*targets)[0]["webSocketDebuggerUrl"];
    ws = base::http::dial(inTime(20s), pageSocket);
    ASSERT_TRUE(ws) << pageSocket << ": " << ws.error().message();
    got = call(Value{
        {"id", 6}, {"method", "Runtime.evaluate"}, {"params", Value{{"expression", "1 + 2"}}}});
    EXPECT_EQ(got["result"]["result"]["value"], 3) << got;
    (*ws)->closeNow();

    g.Close("t1");
    EXPECT_TRUE(testsupport::eventually([&] { return pool->List().empty(); }));
  }
  pool->CloseAll(base::Context());
}

}  // namespace
}  // namespace runner::cdpgate
