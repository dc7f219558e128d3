// The IDE hand-off as a whole: the console page asks for the IDE, the main window goes to the
// exact hand-off address on a loopback stand-in of the IDE's development server, and the IDE
// page there opens a desk window and a browser tab. Under a virtual X display in private
// namespaces (the runner's fixed port and 127.0.0.1:5199 are the test's own there).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "tests/support/e2e/xvfb.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::GroupProcess;
using testsupport::readText;

// The IDE page: in the main window it reports its address, opens a desk window and a browser
// tab (twice, then elsewhere); in a desk window it reports its address.
constexpr const char* kIdePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>IDE stand-in</title></head>
<body style="background:#008751;color:#fff1e8;font:24px sans-serif"><h1>IDE stand-in</h1>
<script>
(async function () {
  const report = (kind, data) =>
    fetch('/report?kind=' + kind + '&j=' + encodeURIComponent(JSON.stringify(data)));
  const api = window.__VEMORA__;
  if (location.hash.includes('&desk=')) {
    await report('desk', { href: location.href });
    return;
  }
  await report('main', { href: location.href });
  window.addEventListener('hashchange', () => report('link', { href: location.href }));
  const call = async (cmd, args) => {
    try { return { ok: await api.invoke(cmd, args) }; } catch (e) { return { error: String(e) }; }
  };
  await report('desk-open', await call('open_desk_window', { desk: 'e2e-desk' }));
  const rect = { x: 40, y: 120, w: 400, h: 300 };
  const first = await call('browser_open', { id: 1, url: 'http://127.0.0.1:5199/tab', rect });
  for (let i = 0; i < 400; i++) {
    const seen = await (await fetch('/tab-seen')).text();
    if (seen === 'yes') break;
    await new Promise((r) => setTimeout(r, 25));
  }
  const again = await call('browser_open', { id: 1, url: 'http://127.0.0.1:5199/tab', rect });
  const moved = await call('browser_navigate', { id: 1, url: 'http://127.0.0.1:5199/tab2' });
  await report('tabs', { first, again, moved });
})();
</script></body></html>)";

// The stand-in of the IDE's development server.
class IdeServer {
 public:
  IdeServer() {
    auto l = base::http::Listener::listen("127.0.0.1:5199");
    if (!l) {
      error_ = l.error().message();
      return;
    }
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); });
    thread_ =
        std::thread([this, l = std::move(*l)]() mutable { (void)server_->serve(std::move(l)); });
  }
  ~IdeServer() {
    if (server_) server_->close();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& error() const { return error_; }

  std::optional<Json> waitReport(const std::string& kind, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return reports_.contains(kind); })) return std::nullopt;
    return reports_[kind];
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  void serve(base::http::ResponseWriter& w, base::http::Request& r) {
    std::string path = r.path(), body = "", type = "text/html";
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      if (path == "/report") {
        reports_[r.queryValue("kind")] = Json::parse(r.queryValue("j"), nullptr, false);
        type = "text/plain";
      } else if (path == "/tab-seen") {
        body = hits_["/tab"] > 0 ? "yes" : "no";
        type = "text/plain";
      } else if (path == "/" || path == "/index.html") {
        body = kIdePage;
      } else {
        body = "<!doctype html><body style=\"background:#ffa300\">" + path + "</body>";
      }
    }
    cv_.notify_all();
    w.header().set("Content-Type", type);
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    (void)w.write(body);
  }

  std::string error_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Json> reports_;
  std::map<std::string, int> hits_;
};

TEST(IdeE2E, HandOffUnderXvfb) {
  testsupport::XvfbRun inner;
  testsupport::runUnderXvfb("IdeE2E.Inner*", inner);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(inner.passed(1)) << inner.report();
}

TEST(IdeE2E, Inner) {
  VEMORA_INSIDE_XVFB();
  testsupport::DesktopHome home(testsupport::xvfbInnerDir());
  IdeServer ide;
  ASSERT_EQ(ide.error(), "");

  std::vector<std::string> env = home.env();
  env.push_back(std::string("VEMORA_TEST_PAGE=") + VEMORA_E2E_CONSOLE_PAGE);
  env.push_back("VEMORA_WEB_URL=http://127.0.0.1:5199");
  env.push_back("VEMORA_TEST_LINKS=program");
  // The hand-off address names the hotkey; none is registered here, so it reads "hotkey=".
  env.push_back("VEMORA_PALETTE_HOTKEY=none");
  fs::path log = home.dir() / "vemora.out";
  GroupProcess program({VEMORA_E2E_BIN}, env, log, GroupProcess::Stdout::kErrFile);
  ASSERT_TRUE(program.started());

  auto main = ide.waitReport("main", 120s);
  ASSERT_TRUE(main) << readText(log);
  std::string token = home.runnerToken();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ((*main)["href"], "http://127.0.0.1:5199/#runner=http%3A%2F%2F127.0.0.1%3A7681&token=" +
                                 token + "&shell=desktop&hotkey=&appver=0.7.84");

  auto opened = ide.waitReport("desk-open", 60s);
  ASSERT_TRUE(opened) << readText(log);
  EXPECT_TRUE(opened->contains("ok")) << opened->dump();
  auto desk = ide.waitReport("desk", 60s);
  ASSERT_TRUE(desk) << readText(log);
  std::string deskHref = (*desk)["href"];
  EXPECT_TRUE(deskHref.ends_with("&desk=e2e-desk")) << deskHref;
  EXPECT_TRUE(deskHref.find("&token=" + token + "&") != std::string::npos) << deskHref;

  auto tabs = ide.waitReport("tabs", 60s);
  ASSERT_TRUE(tabs) << readText(log);
  EXPECT_EQ((*tabs)["first"]["ok"], "http://127.0.0.1:5199/tab") << tabs->dump();
  EXPECT_EQ((*tabs)["again"]["ok"], "http://127.0.0.1:5199/tab") << tabs->dump();
  EXPECT_EQ((*tabs)["moved"]["ok"], "http://127.0.0.1:5199/tab2") << tabs->dump();
  for (int i = 0; i < 400 && ide.hits("/tab2") == 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(ide.hits("/tab2"), 1);
  // Opening the address the tab already shows loaded nothing.
  EXPECT_EQ(ide.hits("/tab"), 1);

  // A sign-in link handed to a second start reaches the IDE with its code.
  const std::string code(64, 'a');
  GroupProcess second({VEMORA_E2E_BIN, "vemora://auth?code=" + code}, env,
                      home.dir() / "second.out", GroupProcess::Stdout::kErrFile);
  ASSERT_TRUE(second.started());
  auto link = ide.waitReport("link", 60s);
  ASSERT_TRUE(link) << readText(log) << readText(home.dir() / "second.out");
  EXPECT_EQ((*link)["href"], (*main)["href"].get<std::string>() + "&authcode=" + code);

  fs::path shot = testsupport::screenshotPath("vemora-ide-hand-off.png");
  EXPECT_TRUE(testsupport::screenshot(shot, {0x00, 0x87, 0x51}))
      << "the IDE page never showed on screen";
  std::cout << "screenshot: " << shot.string() << std::endl;

  program.stop();
  home.killRunner();
}

}  // namespace
