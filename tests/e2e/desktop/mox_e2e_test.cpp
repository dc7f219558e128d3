// MOX in the whole program under a virtual X display: switched on by his saved switch he starts on
// the right edge of the only screen, his page draws the cube there, and a drag and throw with the
// system pointer ends with him perched again elsewhere.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e/xvfb.h"
#include "tests/support/skip.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::GroupProcess;
using testsupport::readText;

// The screen of runUnderXvfb and the spot where MOX starts on it: 10 off the right side, at 35 %
// of the height.
constexpr int kScreenW = 1400, kScreenH = 900, kCube = 116;
constexpr int kSpotX = kScreenW - kCube - 10, kSpotY = kScreenH * 35 / 100;

template <typename F>
bool within(std::chrono::milliseconds limit, F&& cond) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// Pixels of the cube's yellow inside the box; the screen is saved as a PNG when enough show.
bool cubeShows(const fs::path& out, int x, int y, int w, int h) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                             gdk_window_get_height(root));
  if (pb == nullptr) return false;
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
  int yellow = 0;
  for (int j = y; j < y + h; ++j) {
    for (int i = x; i < x + w; ++i) {
      const guchar* p = px + j * stride + i * n;
      yellow += p[0] > 200 && p[1] > 150 && p[1] < 220 && p[2] < 90;
    }
  }
  bool shown = yellow > 1000;
  if (shown) {
    fs::create_directories(out.parent_path());
    shown = gdk_pixbuf_save(pb, out.c_str(), "png", nullptr, nullptr);
  }
  g_object_unref(pb);
  return shown;
}

void xdotool(const testsupport::DesktopHome& home, const std::string& tool,
             std::vector<std::string> args) {
  args.insert(args.begin(), tool);
  fs::path errFile = home.dir() / "xdotool.stderr";
  GroupProcess p(args, home.env(), errFile);
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.wait(20s), std::optional<int>(0)) << readText(errFile);
}

TEST(MoxE2E, OnTheDeskUnderXvfb) {
  auto tool = testsupport::findTool("xdotool");
  VEMORA_NEED_TOOL(tool, "xdotool");
  testsupport::XvfbRun inner;
  testsupport::runUnderXvfb("MoxE2E.Inner*", inner);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(inner.passed(1)) << inner.report();
}

TEST(MoxE2E, InnerPerchedThrownAndPerchedAgain) {
  VEMORA_INSIDE_XVFB();
  auto tool = testsupport::findTool("xdotool");
  ASSERT_TRUE(tool);
  testsupport::DesktopHome home(testsupport::xvfbInnerDir() / "mox");
  fs::create_directories(home.appData());
  std::ofstream(home.appData() / "mox-pet-switches") << "pet=1\nforce=0\n";

  fs::path errFile = home.dir() / "vemora.stderr";
  GroupProcess app({VEMORA_E2E_BIN}, home.env(), errFile);
  ASSERT_TRUE(app.started());

  std::string startLine = "mox pet: 1 display(s), cube 116x116 at " + std::to_string(kSpotX) + "," +
                          std::to_string(kSpotY) + "\n";
  ASSERT_TRUE(within(90s, [&] { return readText(errFile).find(startLine) != std::string::npos; }))
      << readText(errFile);

  // His page reports ready and the window shows the cube at that spot (before he hides, 10 s on).
  fs::path shot = testsupport::screenshotPath("mox-on-the-right-edge.png");
  EXPECT_TRUE(within(8s, [&] { return cubeShows(shot, kSpotX, kSpotY, kCube, kCube); }))
      << readText(errFile);
  std::printf("screenshot: %s\n", shot.c_str());

  // Grab the cube, swing him left fast, let go.
  int cx = kSpotX + kCube / 2, cy = kSpotY + kCube / 2;
  xdotool(home, *tool, {"mousemove", std::to_string(cx), std::to_string(cy)});
  std::this_thread::sleep_for(300ms);
  xdotool(home, *tool, {"mousedown", "1"});
  std::this_thread::sleep_for(200ms);
  for (int x = cx - 60; x >= 500; x -= 60) {
    xdotool(home, *tool, {"mousemove", std::to_string(x), std::to_string(cy)});
    std::this_thread::sleep_for(15ms);
  }
  xdotool(home, *tool, {"mouseup", "1"});

  // He flies and lands on a wall again: the spot file takes his place when he perches, far from
  // where he was and not hidden (a hidden pet peeks from outside the screen).
  fs::path spotFile = home.appData() / "mox-pet-spot";
  std::string before = std::to_string(kSpotX) + "," + std::to_string(kSpotY);
  std::string spot;
  EXPECT_TRUE(within(20s,
                     [&] {
                       spot = readText(spotFile);
                       return !spot.empty() && spot != before;
                     }))
      << spot << "\n"
      << readText(errFile);
  double x = -1, y = -1;
  ASSERT_EQ(std::sscanf(spot.c_str(), "%lf,%lf", &x, &y), 2) << spot;
  EXPECT_GE(x, 0) << spot;
  EXPECT_LT(x, kSpotX - 100) << spot;

  app.stop();
  home.killRunner();
}

}  // namespace
