#include "runner/internal/browserpool/playwright.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/json.h"
#include "tests/support/chromium.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_server.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

namespace runner::browserpool {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(Viewport, DefaultsAndBounds) {
  struct Case {
    int width, height;
    Viewport want;
  };
  const std::vector<Case> cases = {
      {0, 0, {1280, 800}},
      {1024, 0, {1024, 800}},
      {-5, 600, {1280, 600}},
      {1, 1, {1, 1}},
      {kMaxViewportSide, kMaxViewportSide, {kMaxViewportSide, kMaxViewportSide}},
      {kMaxViewportSide + 1, 2147483647, {kMaxViewportSide, kMaxViewportSide}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    EXPECT_EQ(viewportOf(Options{.Profile = "", .Width = c.width, .Height = c.height}), c.want);
  }
}

TEST(ReadPort, TakesOnlyAFreshPositiveFirstLine) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/DevToolsActivePort";
  EXPECT_FALSE(readPort(path, std::nullopt)) << "no file";
  struct Case {
    std::string text;
    std::optional<int> port;
  };
  for (const Case& c : {Case{"9222\n/devtools/browser/abc\n", 9222}, Case{" 41234 \n", 41234},
                        Case{"0\n", std::nullopt}, Case{"-5\n", std::nullopt},
                        Case{"", std::nullopt}, Case{"x\n", std::nullopt}}) {
    writeFile(path, c.text);
    EXPECT_EQ(readPort(path, std::nullopt), c.port) << base::quote(c.text);
  }
  writeFile(path, "9333\n");
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(readPort(path, now), 9333);
  // A file left by an earlier launch, more than a second older than this one, is not read.
  struct utimbuf old {};
  old.actime = old.modtime = std::chrono::system_clock::to_time_t(now) - 30;
  ASSERT_EQ(::utime(path.c_str(), &old), 0);
  EXPECT_FALSE(readPort(path, now));
  EXPECT_EQ(readPort(path, std::nullopt), 9333);
}

TEST(WaitPortSince, WaitsForTheNewFile) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/DevToolsActivePort";
  writeFile(path, "0\n");
  auto since = std::chrono::system_clock::now();
  EXPECT_FALSE(waitPortSince(dir.path(), since, 120ms));
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    writeFile(path, "4567\n");
  });
  EXPECT_EQ(waitPortSince(dir.path(), since, 10s), 4567);
  later.join();
}

TEST(Presence, FindsTheBrowserAndTheDriverFolders) {
  testsupport::TempDir dir;
  Places places = placesFor({{"PLAYWRIGHT_BROWSERS_PATH", ""}}, dir.path());
  EXPECT_EQ(places.browsers, dir.path() + "/.cache/ms-playwright");
  EXPECT_EQ(places.driver, dir.path() + "/.cache/vemora/playwright");
  EXPECT_FALSE(ready(places));
  Places none = placesFor({}, "");
  EXPECT_EQ(none.browsers, "");
  EXPECT_EQ(none.driver, "");
  EXPECT_FALSE(ready(none));

  struct Case {
    std::string folder;
    bool present;
  };
  for (const Case& c : {Case{"firefox-1", false}, Case{"chromiu", false},
                        Case{"chromium-1181", true}, Case{"chromium_headless_shell2", true}}) {
    testsupport::TempDir b;
    fs::create_directories(b.path() + "/" + c.folder);
    EXPECT_EQ(browsersPresent(placesFor({{"PLAYWRIGHT_BROWSERS_PATH", b.path()}}, dir.path()))
                  .has_value(),
              c.present)
        << c.folder;
  }
  testsupport::TempDir b;
  places.browsers = placesFor({{"PLAYWRIGHT_BROWSERS_PATH", b.path()}}, dir.path()).browsers;
  EXPECT_EQ(places.browsers, b.path());
  writeFile(b.path() + "/chromium-file", "not a folder");
  EXPECT_FALSE(browsersPresent(places));
  fs::create_directories(b.path() + "/chromium-9");

  places.driver = placesFor({{"XDG_CACHE_HOME", dir.path() + "/xdg"}}, dir.path()).driver;
  EXPECT_EQ(places.driver, dir.path() + "/xdg/vemora/playwright");
  fs::create_directories(places.driver + "/1.0/package");
  EXPECT_FALSE(driverPresent(places)) << "no cli.js";
  EXPECT_FALSE(ready(places));
  writeFile(places.driver + "/1.0/package/cli.js", "");
  EXPECT_EQ(driverPresent(places), "1.0");
  EXPECT_TRUE(ready(places));
  EXPECT_TRUE(SystemInstaller(places).Status().present);
  EXPECT_EQ(SystemInstaller(places).Status().path, b.path());
}

TEST(PlaywrightDriver, NotInstalledAndUnknownSessions) {
  testsupport::TempDir dir;
  PlaywrightDriver d(dir.path() + "/profiles",
                     Places{dir.path() + "/browsers", dir.path() + "/cache/vemora/playwright"},
                     testsupport::ChromiumHome::hostScript());
  EXPECT_FALSE(d.Ready());
  base::Context ctx;
  auto opened = d.Open(ctx, "s1", {});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is(ErrNotInstalled));
  auto closed = d.Close(ctx, "s7");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "no such browser session");
  EXPECT_TRUE(d.Read(ctx, "s7", "text").error().is(ErrNoSession));
  EXPECT_EQ(d.CDP("s7"), "");
  EXPECT_EQ(d.URL("s7"), "");
}

TEST(PlaywrightDriver, AHostThatNeverAnswersFailsAtTheLimitAndHoldsUpNoOtherCall) {
  VEMORA_NEED_TOOL(testsupport::findTool("node"), "node");
  testsupport::TempDir dir;
  writeFile(dir / "browsers/chromium-1/chrome-linux/chrome", "");
  writeFile(dir / "driver/1.0/package/cli.js", "");
  // Takes every request and answers none.
  writeFile(dir / "host.mjs",
            "import { appendFileSync } from 'node:fs';\n"
            "process.stdin.on('data', (d) => appendFileSync('" +
                dir / "heard" + "', d));\n");
  auto driver = std::make_shared<PlaywrightDriver>(
      dir / "profiles", Places{dir / "browsers", dir / "driver"}, dir / "host.mjs", 2s);
  Pool pool(driver, 3, nullptr);
  base::Result<Session> opened = base::fail(base::Error("not yet"));
  std::jthread opener([&] { opened = pool.Open(base::Context(), {}); });
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(dir / "heard"); }));
  // While the host keeps quiet the pool's other calls answer.
  auto list = pool.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].step, "opening");
  EXPECT_TRUE(pool.Get(list[0].id));
  EXPECT_EQ(driver->URL(list[0].id), "");
  opener.join();
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is(base::kTimeout));
  EXPECT_EQ(opened.error().message(), R"(the browser host did not answer "start" within 2s)");
  EXPECT_TRUE(pool.List().empty());
}

// The pages the real browser is sent to.
base::http::Handler pages() {
  return [](base::http::ResponseWriter& w, base::http::Request& r) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    if (r.path() == "/next") {
      (void)w.write("<p>second page</p>");
      return;
    }
    (void)w.write(R"(<!doctype html><html><body style="margin:0">
<style>input, button { box-sizing: border-box }</style>
<input id="q" style="position:absolute;left:100px;top:50px;width:200px;height:20px">
<button id="go" style="position:absolute;left:400px;top:50px;width:80px;height:30px"
  onclick="document.getElementById('out').textContent = 'got ' + document.getElementById('q').value">go</button>
<p id="out" style="position:absolute;top:120px">nothing yet</p>
<a href="/next" style="position:absolute;left:150px;top:160px;width:100px;height:20px;display:block"> Next page </a>
<p id="y" style="position:fixed;top:300px">y=0</p>
<script>addEventListener('scroll', () => { document.getElementById('y').textContent = 'y=' + scrollY; });</script>
<div style="height:5000px"></div>
</body></html>)");
  };
}

class RealChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testsupport::ChromiumHome();
    if (!home_->missing().empty()) return;
    site_ = new testsupport::LoopbackServer("pages", pages());
    driver_ = new PlaywrightDriver(home_->path() + "/profiles",
                                   Places{home_->browsers(), home_->driver()},
                                   testsupport::ChromiumHome::hostScript());
    opened_ = driver_->Open(base::Context(), "s1", {});
  }
  static void TearDownTestSuite() {
    delete driver_;
    delete site_;
    delete home_;
  }
  void SetUp() override {
    VEMORA_NEED_CHROMIUM(*home_);
    ASSERT_TRUE(opened_) << opened_.error().message();
  }
  static std::string url(const std::string& path) { return "http://" + site_->address() + path; }
  static base::Result<ActResult> act(Act a) { return driver_->Act(base::Context(), "s1", a); }

  static testsupport::ChromiumHome* home_;
  static testsupport::LoopbackServer* site_;
  static PlaywrightDriver* driver_;
  static base::Status opened_;
};
testsupport::ChromiumHome* RealChromium::home_ = nullptr;
testsupport::LoopbackServer* RealChromium::site_ = nullptr;
PlaywrightDriver* RealChromium::driver_ = nullptr;
base::Status RealChromium::opened_;

// DevTools go over the host's pipe to the browser, which opens no port of its own.
TEST_F(RealChromium, OpensTheDefaultViewportWithDevToolsOverThePipe) {
  EXPECT_TRUE(driver_->Ready());
  EXPECT_EQ(driver_->CDP("s1"), "");
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    bool ended = false;
  };
  auto box = std::make_shared<Box>();
  DevToolsSink sink{[box](std::string m) {
                      std::lock_guard lock(box->mu);
                      box->got.push_back(std::move(m));
                      box->cv.notify_all();
                    },
                    [box] {
                      std::lock_guard lock(box->mu);
                      box->ended = true;
                      box->cv.notify_all();
                    }};
  auto link = driver_->DevTools("s1", "", sink);
  ASSERT_TRUE(link) << link.error().message();
  ASSERT_TRUE((*link)->send(R"({"id":7,"method":"Browser.getVersion"})"));
  {
    std::unique_lock lock(box->mu);
    ASSERT_TRUE(
        box->cv.wait_for(lock, std::chrono::seconds(20), [&] { return !box->got.empty(); }));
    auto a = base::json::parse(box->got[0]);
    ASSERT_TRUE(a) << box->got[0];
    EXPECT_EQ((*a)["id"], 7);
    EXPECT_NE((*a)["result"]["product"].get<std::string>().find("Chrome"), std::string::npos);
  }
  EXPECT_FALSE(driver_->DevTools("s9", "", sink));
  auto page = driver_->DevTools("s1", "no-such-target", sink);
  EXPECT_FALSE(page);
  // A link ends with its session.
  ASSERT_TRUE(driver_->Open(base::Context(), "s2", {}));
  auto other = driver_->DevTools("s2", "", sink);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(driver_->Close(base::Context(), "s2"));
  {
    std::unique_lock lock(box->mu);
    EXPECT_TRUE(box->cv.wait_for(lock, std::chrono::seconds(20), [&] { return box->ended; }));
  }
  auto shot = driver_->Shot(base::Context(), "s1");
  ASSERT_TRUE(shot) << shot.error().message();
  EXPECT_EQ(shot->mime, "image/jpeg");
  EXPECT_EQ(shot->width, 1280);
  EXPECT_EQ(shot->height, 800);
  ASSERT_GT(shot->Data.size(), 3u);
  EXPECT_EQ(shot->Data.substr(0, 3), "\xFF\xD8\xFF");
}

TEST_F(RealChromium, DrivesAPage) {
  auto went = act({.kind = "goto", .url = url("/")});
  ASSERT_TRUE(went) << went.error().message();
  EXPECT_EQ(went->url, url("/"));
  EXPECT_EQ(driver_->URL("s1"), url("/"));

  auto typed = act({.kind = "type", .selector = "#q", .text = "hello"});
  ASSERT_TRUE(typed) << typed.error().message();
  ASSERT_TRUE(typed->cursor);
  EXPECT_EQ(*typed->cursor, (Point{200, 60}));
  auto clicked = act({.kind = "click", .selector = "#go"});
  ASSERT_TRUE(clicked) << clicked.error().message();
  ASSERT_TRUE(clicked->cursor);
  EXPECT_EQ(*clicked->cursor, (Point{440, 65}));
  auto text = driver_->Read(base::Context(), "s1", "text");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("got hello"), std::string::npos) << *text;
  for (const char* other : {"page", ""})
    EXPECT_EQ(*driver_->Read(base::Context(), "s1", other), *text);

  auto links = driver_->Read(base::Context(), "s1", "links");
  ASSERT_TRUE(links);
  EXPECT_EQ(*links, "Next page : " + url("/next"));
  auto html = driver_->Read(base::Context(), "s1", "html");
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<button id=\"go\""), std::string::npos);

  auto missing = act({.kind = "press", .key = "NoSuchKey"});
  EXPECT_FALSE(missing);
  auto unknown = act({.kind = "hover"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "browser act: unknown kind \"hover\"");

  // The address follows a navigation the page makes on its own.
  auto mouse = act({.kind = "click", .x = 170, .y = 170});
  ASSERT_TRUE(mouse);
  EXPECT_EQ(*mouse->cursor, (Point{170, 170}));
  ASSERT_TRUE(act({.kind = "wait", .ms = 0}));
  EXPECT_TRUE(testsupport::eventually([&] { return driver_->URL("s1") == url("/next"); }))
      << driver_->URL("s1");
}

TEST_F(RealChromium, ScrollsAtLeast400Pixels) {
  ASSERT_TRUE(act({.kind = "goto", .url = url("/")}));
  struct Case {
    int64_t ms;
    std::string y;
  };
  for (const Case& c : {Case{0, "y=400"}, Case{250, "y=800"}, Case{900, "y=1700"}}) {
    ASSERT_TRUE(act({.kind = "scroll", .ms = c.ms}));
    EXPECT_TRUE(testsupport::eventually([&] {
      auto text = driver_->Read(base::Context(), "s1", "text");
      return text && text->find(c.y) != std::string::npos;
    })) << c.ms;
  }
}

TEST_F(RealChromium, ClosesOnceAndOpensAgivenViewport) {
  base::Context ctx;
  ASSERT_TRUE(driver_->Open(ctx, "s2", {.Profile = home_->path() + "/other", .Width = 1024}));
  EXPECT_TRUE(fs::is_directory(home_->path() + "/other"));
  auto shot = driver_->Shot(ctx, "s2");
  ASSERT_TRUE(shot) << shot.error().message();
  EXPECT_EQ(shot->width, 1024);
  EXPECT_EQ(shot->height, 800);
  ASSERT_TRUE(driver_->Close(ctx, "s2"));
  EXPECT_EQ(driver_->CDP("s2"), "");
  auto again = driver_->Close(ctx, "s2");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrNoSession));
}

}  // namespace
}  // namespace runner::browserpool
