#include "runner/internal/httpapi/browser_http.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "runner/internal/browserpool/playwright.h"
#include "runner/internal/httpapi/server.h"
#include "tests/support/fake_browser.h"
#include "tests/support/fake_tools.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {
namespace {

namespace bp = browserpool;
namespace fs = std::filesystem;
using base::json::Value;

const std::string kToken(64, 'b');

// The fake browser whose installing is the system installer's, over a stand-in npm and a
// stand-in chromium program.
class InstallingDriver : public testsupport::FakeBrowserDriver, public bp::Installer {
 public:
  InstallingDriver(bp::Places places, std::string chromium, std::string npm)
      : sys(std::move(places), chromium, npm) {}
  base::Status Install() override { return sys.Install(); }
  bp::Install Status() override { return sys.Status(); }
  bp::SystemInstaller sys;
};

class BrowserHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() + "/ws");
    std::ofstream(dir_.path() + "/chromium") << "#!/bin/sh\n";
    env_.set("FAKE_NPM_DIR", dir_.path()).set("TERMINAL_TOKEN", "must-not-reach-npm");
    driver_ = std::make_shared<InstallingDriver>(places(), dir_.path() + "/chromium",
                                                 testsupport::fakeTool("npm"));
    pool_ = std::make_shared<bp::Pool>(
        driver_, 2, [this](const std::string& id) { return dir_.path() + "/profiles/" + id; });
    server_ =
        NewServer(std::make_shared<workspace::Manager>(workspace::Manager{dir_.path() + "/ws"}),
                  kToken, {}, nullptr, {WithBrowserSessions(pool_)});
    server_->Register(mux_);
  }

  // The places the settings would name: a cache folder and a browsers folder of the test's own.
  bp::Places places() const {
    return bp::placesFor({{"XDG_CACHE_HOME", dir_.path() + "/cache"},
                          {"PLAYWRIGHT_BROWSERS_PATH", dir_.path() + "/browsers"}},
                         "");
  }
  base::http::ResponseRecorder call(const std::string& method, const std::string& target,
                                    std::string body = {}) {
    base::http::Request r(method, target,
                          base::http::Headers{{"Authorization", "Bearer " + kToken}},
                          std::move(body));
    base::http::ResponseRecorder w;
    mux_.serveHTTP(w, r);
    return w;
  }
  Value json(const base::http::ResponseRecorder& w) {
    auto v = base::json::parse(w.body());
    return v ? *v : Value();
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv env_;
  std::shared_ptr<InstallingDriver> driver_;
  std::shared_ptr<bp::Pool> pool_;
  std::unique_ptr<Server> server_;
  base::http::Mux mux_;
};

TEST_F(BrowserHttpTest, ListsAnEmptyPoolWithItsInstallStatus) {
  auto w = call("GET", "/browser/sessions");
  ASSERT_EQ(w.code(), 200) << w.body();
  Value v = json(w);
  EXPECT_EQ(v["sessions"], Value::array());
  EXPECT_EQ(v["max"], 2);
  EXPECT_EQ(v["browsersMissing"], false);
  EXPECT_EQ(v["install"]["present"], false);
  EXPECT_EQ(v["install"]["path"], dir_.path() + "/browsers");
  EXPECT_EQ(v["install"]["about"],
            "Chromium plus the Playwright driver: links the system's chromium (apt-get install "
            "chromium) and downloads the driver once through npm");
}

TEST_F(BrowserHttpTest, OpensWithAnEmptyBodyAndRefusesOtherNonJSON) {
  struct Case {
    std::string body;
    int status;
    std::string owner;
  };
  for (const Case& c : {Case{"", 200, ""}, Case{"  \n", 200, ""},
                        Case{R"({"owner":"me","purpose":"docs","width":1024})", 200, "me"},
                        Case{"not json", 400, ""}, Case{R"({"width":"wide"})", 400, ""},
                        Case{std::string(70000, ' ') + "{}", 413, ""}}) {
    auto w = call("POST", "/browser/sessions", c.body);
    ASSERT_EQ(w.code(), c.status) << c.body.substr(0, 40) << " " << w.body();
    Value v = json(w);
    if (c.status == 413) {
      EXPECT_EQ(w.body(), R"({"error":"too_large","message":"request body exceeds 64 KiB"})"
                          "\n");
      continue;
    }
    if (c.status == 400) {
      EXPECT_EQ(w.body(), R"({"error":"bad_request","message":"body must be JSON"})"
                          "\n");
      continue;
    }
    EXPECT_EQ(v["owner"], c.owner);
    EXPECT_EQ(v["step"], "ready");
    ASSERT_TRUE(pool_->Close(base::Context(), v["id"].get<std::string>()));
  }
}

TEST_F(BrowserHttpTest, OpenFailuresAnswerTheirOwnWay) {
  driver_->ready = false;
  auto missing = call("POST", "/browser/sessions");
  ASSERT_EQ(missing.code(), 200);
  EXPECT_EQ(json(missing)["browsersMissing"], true);
  EXPECT_FALSE(json(missing).contains("id"));
  EXPECT_EQ(json(call("GET", "/browser/sessions"))["browsersMissing"], true);
  driver_->ready = true;

  driver_->failNext = true;
  auto failed = call("POST", "/browser/sessions");
  EXPECT_EQ(failed.code(), 502);
  EXPECT_EQ(failed.body(), R"({"error":"browser_failed","message":"launch failed"})"
                           "\n");

  ASSERT_EQ(call("POST", "/browser/sessions").code(), 200);
  ASSERT_EQ(call("POST", "/browser/sessions").code(), 200);
  auto full = call("POST", "/browser/sessions");
  EXPECT_EQ(full.code(), 409);
  EXPECT_EQ(
      full.body(),
      R"({"error":"pool_full","message":"browser pool is full: 2 of 2 in use","max":2,"inUse":2})"
      "\n");
}

TEST_F(BrowserHttpTest, ASessionsRoutes) {
  ASSERT_EQ(call("POST", "/browser/sessions").code(), 200);
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;  // a part of the body
  };
  for (
      const Case& c : {
          Case{"POST", "/browser/sessions/s1/act", R"({"kind":"goto","url":"http://127.0.0.1/a"})",
               200, R"("url":"http://127.0.0.1/a","step":"goto http://127.0.0.1/a")"},
          Case{"POST", "/browser/sessions/s1/act", "{", 400, "body must be JSON"},
          Case{"POST", "/browser/sessions/s9/act", R"({"kind":"wait"})", 404,
               R"({"error":"no_session","message":"no such browser session"})"},
          Case{"POST", "/browser/sessions/s1/act", R"({"kind":"hover"})", 502,
               R"({"error":"browser_failed","message":"browser act: unknown kind \"hover\""})"},
          Case{"GET", "/browser/sessions/s1/read?kind=pdf", "", 200,
               R"({"kind":"text","text":"read:text"})"},
          Case{"GET", "/browser/sessions/s1/read?kind=html", "", 200,
               R"({"kind":"html","text":"read:html"})"},
          Case{"GET", "/browser/sessions/s1/read", "", 200, R"({"kind":"text")"},
          Case{"GET", "/browser/sessions/s1/cdp", "", 200, R"({"cdp":"http://127.0.0.1:91"})"},
          Case{"GET", "/browser/sessions/s9/cdp", "", 404, "no_session"},
          Case{"POST", "/browser/sessions/s1/hold", "", 400, "body must be JSON"},
          Case{"POST", "/browser/sessions/s1/hold", R"({"by":"Human"})", 200,
               R"("holder":"agent")"},
          Case{"POST", "/browser/sessions/s1/hold", R"({"by":"human"})", 200,
               R"("holder":"human")"},
          Case{
              "POST", "/browser/sessions/s1/act", R"({"kind":"wait","by":"agent"})", 409,
              R"({"error":"human_holds","message":"a person is driving this session, wait or ask before acting"})"},
          Case{"POST", "/browser/sessions/s1/act", R"({"kind":"wait"})", 409, "human_holds"},
          Case{"POST", "/browser/sessions/s1/act", R"({"kind":"wait","by":"human"})", 200,
               R"("step":"wait")"},
          Case{"GET", "/browser/sessions/s1/read?kind=links", "", 200, "read:links"},
          Case{"DELETE", "/browser/sessions/s9", "", 404, "no_session"},
          Case{"DELETE", "/browser/sessions/s1", "", 200, R"({"closed":"s1"})"},
          Case{"GET", "/browser/sessions/s1/shot", "", 404, "no_session"},
      }) {
    auto w = call(c.method, c.target, c.body);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_NE(w.body().find(c.answer), std::string::npos)
        << c.method << " " << c.target << " " << w.body();
  }
}

TEST_F(BrowserHttpTest, AShotIsTheImageItself) {
  ASSERT_EQ(call("POST", "/browser/sessions").code(), 200);
  ASSERT_EQ(call("POST", "/browser/sessions/s1/hold", R"({"by":"human"})").code(), 200);
  auto w = call("GET", "/browser/sessions/s1/shot");
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "jpeg");
  EXPECT_EQ(w.headers().get("Content-Type"), "image/jpeg");
  EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers().get("X-Viewport-Width"), "1280");
  EXPECT_EQ(w.headers().get("X-Viewport-Height"), "800");
}

TEST_F(BrowserHttpTest, InstallAsksFirstThenFetchesTheDriverAndLinksChromium) {
  std::string consequence = "Downloads Chromium and the Playwright driver to " + dir_.path() +
                            "/browsers. Nothing is downloaded until you confirm.";
  for (const std::string body : {"", "not json", R"({"confirm":false})", R"({"confirm":"yes"})"}) {
    auto w = call("POST", "/browser/install", body);
    ASSERT_EQ(w.code(), 200) << body;
    Value v = json(w);
    EXPECT_EQ(v["installed"], false) << body;
    EXPECT_EQ(v["consequence"], consequence);
  }
  EXPECT_FALSE(fs::exists(dir_.path() + "/args")) << "nothing ran before the confirmation";

  auto w = call("POST", "/browser/install", R"({"confirm":true})");
  ASSERT_EQ(w.code(), 200) << w.body();
  Value v = json(w);
  EXPECT_EQ(v["installed"], true);
  EXPECT_EQ(v["install"]["present"], true);
  EXPECT_FALSE(v.contains("consequence"));
  std::string args = testsupport::readText(dir_.path() + "/args");
  EXPECT_NE(args.find("--ignore-scripts"), std::string::npos) << args;
  EXPECT_NE(args.find("playwright-core@" + std::string(bp::kDriverVersion)), std::string::npos);
  EXPECT_EQ(testsupport::readText(dir_.path() + "/env").find("TERMINAL_TOKEN"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_.path() + "/cache/vemora/playwright/" +
                         std::string(bp::kDriverVersion) + "/package/cli.js"));
  EXPECT_EQ(fs::read_symlink(dir_.path() + "/browsers/chromium-system/chrome-linux/chrome"),
            dir_.path() + "/chromium");
  EXPECT_TRUE(bp::ready(places()));

  fs::remove(dir_.path() + "/args");
  auto again = call("POST", "/browser/install", "");
  EXPECT_EQ(json(again)["installed"], true);
  EXPECT_FALSE(fs::exists(dir_.path() + "/args")) << "nothing to fetch once present";
}

TEST_F(BrowserHttpTest, InstallFailuresAreTold) {
  env_.set("FAKE_NPM_MODE", "fail");
  auto w = call("POST", "/browser/install", R"({"confirm":true})");
  EXPECT_EQ(w.code(), 502);
  Value v = json(w);
  EXPECT_EQ(v["error"], "install_failed");
  EXPECT_NE(v["message"].get<std::string>().find("No matching version found"), std::string::npos)
      << w.body();
  EXPECT_FALSE(bp::driverPresent(places()));

  fs::remove(dir_.path() + "/chromium");
  auto none = call("POST", "/browser/install", R"({"confirm":true})");
  EXPECT_EQ(none.code(), 502);
  EXPECT_EQ(json(none)["message"],
            "chromium is not installed on this machine: apt-get install chromium");
}

}  // namespace
}  // namespace runner::httpapi
