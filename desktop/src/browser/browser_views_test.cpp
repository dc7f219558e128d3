#include "desktop/src/browser/browser_views.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/src/shell/headless_app.h"

namespace desktop::browser {
namespace {

using shell::HeadlessApp;
using shell::Json;

// The page addresses are those of a loopback server; the headless shell loads nothing, so what
// is checked is what the shell was asked to do.
constexpr const char* kSite = "http://127.0.0.1:5199/";

class BrowserViewsTest : public ::testing::Test {
 protected:
  BrowserViewsTest() : app_(shell::Builder{}, config()) { EXPECT_TRUE(app_.start()); }

  static shell::AppConfig config() {
    shell::AppConfig c;
    c.info = {"Vemora", "0.7.84", "com.vemora.desktop"};
    shell::WindowSpec main;
    main.label = "main";
    main.page = shell::Page::remote("https://app.vemora.app/");
    c.windows = {main};
    return c;
  }

  std::string site(int n) { return std::string(kSite) + "page" + std::to_string(n); }

  int count(const std::string& op) {
    auto ops = app_.operations();
    return static_cast<int>(std::count(ops.begin(), ops.end(), op));
  }

  std::vector<Json> urlEvents() {
    std::vector<Json> out;
    for (const auto& e : app_.emitted()) {
      if (e.event == "browser://url") out.push_back(e.payload);
    }
    return out;
  }

  HeadlessApp app_;
  Rect rect_{0, 40, 800, 600};
};

TEST(ReadRect, ObjectAndArrayForms) {
  auto o = read_rect(Json::parse(R"({"h":600,"w":800.5,"y":40,"x":-3,"z":"skipped"})"));
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->x, -3);
  EXPECT_EQ(o->y, 40);
  EXPECT_EQ(o->w, 800.5);
  EXPECT_EQ(o->h, 600);
  auto a = read_rect(Json::parse("[1, 2.5, 3, 4]"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->y, 2.5);

  struct Bad {
    const char* json;
    const char* reason;
  };
  const Bad bad[] = {
      {"[1,2,3]", "struct Rect with 4 elements"},
      {"[1,2,3,4,5]", "struct Rect with 4 elements"},
      {R"({"x":1,"y":2,"w":3})", "missing field `h`"},
      {R"({"x":1,"y":2,"w":3,"h":"4"})", "expected f64"},
      {"[1,2,null,4]", "expected f64"},
      {"\"rect\"", "expected struct Rect"},
  };
  for (const auto& b : bad) {
    auto r = read_rect(Json::parse(b.json));
    ASSERT_FALSE(r) << b.json;
    EXPECT_NE(r.error().find(b.reason), std::string::npos) << b.json << ": " << r.error();
  }
}

TEST(CheckBrowserUrl, OnlyHttpAndHttps) {
  EXPECT_EQ(check_browser_url("https://example.com").value_or(""), "https://example.com/");
  EXPECT_EQ(check_browser_url("ftp://example.com/f").error(), "ftp: only http and https open here");
  EXPECT_EQ(check_browser_url("file:///etc/passwd").error(), "file: only http and https open here");
  EXPECT_EQ(check_browser_url("example.com").error(), "example.com: relative URL without a base");
}

TEST_F(BrowserViewsTest, OpenPlacesAChildOfMainAndAnswersTheNormalisedAddress) {
  auto a = browser_open(app_, 1, "http://127.0.0.1:5199", rect_);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, kSite);
  auto v = app_.webview("browser-1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->window, "main");
  EXPECT_EQ(v->url, kSite);
  EXPECT_EQ(v->bounds, (shell::Rect{0, 40, 800, 600}));
  EXPECT_EQ(browser_views(app_).ids(), std::vector<uint32_t>{1});

  // The same address again: placed and shown, not loaded again.
  app_.clearOperations();
  ASSERT_TRUE(browser_open(app_, 1, "http://127.0.0.1:5199/", {5, 5, 10, 10}));
  EXPECT_EQ(count(std::string("navigate browser-1 ") + kSite), 0);
  EXPECT_EQ(app_.webview("browser-1")->bounds, (shell::Rect{5, 5, 10, 10}));
  // Another address is loaded.
  ASSERT_TRUE(browser_open(app_, 1, site(2), rect_));
  EXPECT_EQ(app_.webview("browser-1")->url, site(2));
}

TEST_F(BrowserViewsTest, SizesBelowOneAreRaised) {
  ASSERT_TRUE(browser_open(app_, 3, kSite, {10, 10, 0, -5}));
  EXPECT_EQ(app_.webview("browser-3")->bounds, (shell::Rect{10, 10, 1, 1}));
  ASSERT_TRUE(browser_rect(app_, 3, {-4, 2, 0.5, 7}));
  EXPECT_EQ(app_.webview("browser-3")->bounds, (shell::Rect{-4, 2, 1, 7}));
}

TEST_F(BrowserViewsTest, RefusedAddressesTouchNothing) {
  ASSERT_TRUE(browser_open(app_, 1, kSite, rect_));
  app_.clearOperations();
  EXPECT_EQ(browser_open(app_, 2, "ftp://example.com/", rect_).error(),
            "ftp: only http and https open here");
  EXPECT_EQ(browser_open(app_, 2, "example.com", rect_).error(),
            "example.com: relative URL without a base");
  EXPECT_TRUE(app_.operations().empty());
  EXPECT_TRUE(app_.webview("browser-1")->visible);
}

TEST_F(BrowserViewsTest, SeventhViewPushesTheFirstOut) {
  for (uint32_t id = 1; id <= 7; ++id) ASSERT_TRUE(browser_open(app_, id, site(id), rect_));
  EXPECT_FALSE(app_.hasWebview("browser-1"));
  EXPECT_EQ(browser_views(app_).ids(), (std::vector<uint32_t>{7, 6, 5, 4, 3, 2}));
  for (uint32_t id = 2; id <= 6; ++id) EXPECT_FALSE(app_.webview(browser_label(id))->visible);
  EXPECT_TRUE(app_.webview("browser-7")->visible);

  // Showing the closed one succeeds with nothing shown; opening it makes it afresh.
  EXPECT_TRUE(browser_show(app_, app_, 1, rect_));
  EXPECT_FALSE(app_.hasWebview("browser-1"));
  EXPECT_FALSE(app_.webview("browser-7")->visible);
  ASSERT_TRUE(browser_open(app_, 1, site(1), rect_));
  EXPECT_TRUE(app_.hasWebview("browser-1"));
  EXPECT_FALSE(app_.hasWebview("browser-2"));
}

TEST_F(BrowserViewsTest, ShowHidesTheOthersAndMovesToTheFront) {
  ASSERT_TRUE(browser_open(app_, 1, site(1), rect_));
  ASSERT_TRUE(browser_open(app_, 2, site(2), rect_));
  EXPECT_FALSE(app_.webview("browser-1")->visible);
  ASSERT_TRUE(browser_show(app_, app_, 1, {1, 2, 3, 4}));
  EXPECT_TRUE(app_.webview("browser-1")->visible);
  EXPECT_FALSE(app_.webview("browser-2")->visible);
  EXPECT_EQ(app_.webview("browser-1")->bounds, (shell::Rect{1, 2, 3, 4}));
  EXPECT_EQ(browser_views(app_).ids(), (std::vector<uint32_t>{1, 2}));

  // Hide, rect and navigate leave the list alone.
  ASSERT_TRUE(browser_hide(app_, 1));
  EXPECT_FALSE(app_.webview("browser-1")->visible);
  auto n = browser_navigate(app_, 2, site(9));
  ASSERT_TRUE(n);
  EXPECT_EQ(app_.webview("browser-2")->url, site(9));
  EXPECT_EQ(browser_views(app_).ids(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(BrowserViewsTest, MissingViews) {
  EXPECT_EQ(browser_navigate(app_, 9, kSite).error(), "the browser tab is not open");
  EXPECT_TRUE(browser_back(app_, 9));
  EXPECT_TRUE(browser_eval(app_, 9, "1"));
  EXPECT_TRUE(browser_close(app_, app_, 9));
  EXPECT_TRUE(browser_hide(app_, 9));
  EXPECT_TRUE(browser_rect(app_, 9, rect_));
  browser_close_all(app_, app_);  // an empty list
  EXPECT_TRUE(app_.operations().size() == 1 && app_.operations()[0] == "create main");
}

TEST_F(BrowserViewsTest, HistoryAndScriptsRunInThePage) {
  ASSERT_TRUE(browser_open(app_, 4, kSite, rect_));
  ASSERT_TRUE(browser_back(app_, 4));
  ASSERT_TRUE(browser_forward(app_, 4));
  ASSERT_TRUE(browser_reload(app_, 4));
  ASSERT_TRUE(browser_eval(app_, 4, "document.title"));
  EXPECT_EQ(app_.webview("browser-4")->scripts,
            (std::vector<std::string>{"history.back()", "history.forward()", "location.reload()",
                                      "document.title"}));
}

TEST_F(BrowserViewsTest, CloseAndCloseAll) {
  for (uint32_t id : {1u, 2u, 3u}) ASSERT_TRUE(browser_open(app_, id, site(id), rect_));
  ASSERT_TRUE(browser_close(app_, app_, 2));
  EXPECT_FALSE(app_.hasWebview("browser-2"));
  EXPECT_EQ(browser_views(app_).ids(), (std::vector<uint32_t>{3, 1}));
  app_.clearOperations();
  browser_close_all(app_, app_);
  EXPECT_EQ(app_.operations(),
            (std::vector<std::string>{"close-webview browser-3", "close-webview browser-1"}));
  EXPECT_TRUE(browser_views(app_).ids().empty());
}

TEST_F(BrowserViewsTest, NavigationsAreReportedAndOtherSchemesRefusedSilently) {
  ASSERT_TRUE(browser_open(app_, 5, kSite, rect_));
  auto events = urlEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(shell::jsonText(events[0]), R"({"id":5,"url":"http://127.0.0.1:5199/"})");

  EXPECT_FALSE(app_.pageNavigates("browser-5", "mailto:someone@example.com"));
  EXPECT_FALSE(app_.pageNavigates("browser-5", "file:///etc/passwd"));
  EXPECT_EQ(app_.webview("browser-5")->url, kSite);
  EXPECT_EQ(urlEvents().size(), 1u);

  EXPECT_TRUE(app_.pageNavigates("browser-5", "https://example.com/next"));
  events = urlEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["url"], "https://example.com/next");
}

TEST_F(BrowserViewsTest, NoMainWindow) {
  ASSERT_TRUE(app_.destroyWindow("main"));
  app_.sync();
  EXPECT_EQ(browser_open(app_, 1, kSite, rect_).error(), "the main window is gone");
}

}  // namespace
}  // namespace desktop::browser
