// MOX in the whole program under a virtual X display: switched on by his saved switch he starts on
// the right edge of the only screen, his page draws the cube there, and a drag and throw with the
// system pointer ends with him perched again elsewhere. The display has no compositor: a tap opens
// his room, and the window is cut to the cube and the bubble his page shows, so the pointer over
// the rest of the room reaches what lies below.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/e2e/xvfb.h"
#include "tests/support/skip.h"

// Last: Xlib's macros (Status, None, Bool) would rename words of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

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

// MOX's top-level window, found by its title.
std::optional<Window> moxWindow(Display* d) {
  Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
  unsigned n = 0;
  std::optional<Window> found;
  if (XQueryTree(d, root, &root, &parent, &kids, &n) == 0) return found;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* title = nullptr;
    if (XFetchName(d, kids[i], &title) != 0 && title != nullptr) {
      if (std::string(title) == "MOX") found = kids[i];
      XFree(title);
    }
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

// A window's size, where it is and the shape of `kind` the server holds for it.
struct Cut {
  int x = 0, y = 0, width = 0, height = 0;
  std::vector<XRectangle> rects;
  bool covers(int px, int py) const {
    for (const auto& r : rects) {
      if (px >= r.x && px < r.x + r.width && py >= r.y && py < r.y + r.height) return true;
    }
    return false;
  }
};

Cut cutOf(Display* d, Window w, int kind) {
  Cut c;
  XWindowAttributes a;
  if (XGetWindowAttributes(d, w, &a) == 0) return c;
  Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &c.x, &c.y, &child);
  c.width = a.width;
  c.height = a.height;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, w, kind, &count, &ordering);
  c.rects.assign(rects, rects + count);
  if (rects != nullptr) XFree(rects);
  return c;
}

// The drawn and the input cut as one moment shows them: the program sets the two one after the
// other each time his page reports what it draws, so two plain reads can straddle a report.
std::pair<Cut, Cut> cutsOf(Display* d, Window w) {
  XGrabServer(d);
  Cut drawn = cutOf(d, w, ShapeBounding);
  Cut input = cutOf(d, w, ShapeInput);
  XUngrabServer(d);
  XFlush(d);
  return {std::move(drawn), std::move(input)};
}

TEST(MoxE2E, OnTheDeskUnderXvfb) {
  auto tool = testsupport::findTool("xdotool");
  VEMORA_NEED_TOOL(tool, "xdotool");
  testsupport::XvfbRun inner;
  testsupport::runUnderXvfb("MoxE2E.Inner*", inner);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(inner.passed(2)) << inner.report();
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

TEST(MoxE2E, InnerATapOpensHisRoomCutToWhatHisPageShows) {
  VEMORA_INSIDE_XVFB();
  auto tool = testsupport::findTool("xdotool");
  ASSERT_TRUE(tool);
  testsupport::DesktopHome home(testsupport::xvfbInnerDir() / "mox-room");
  fs::create_directories(home.appData());
  std::ofstream(home.appData() / "mox-pet-switches") << "pet=1\nforce=0\n";
  fs::path errFile = home.dir() / "vemora.stderr";
  GroupProcess app({VEMORA_E2E_BIN}, home.env(), errFile);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(within(90s, [&] {
    return readText(errFile).find("mox pet: 1 display") != std::string::npos;
  })) << readText(errFile);
  fs::path shot = testsupport::screenshotPath("mox-before-the-tap.png");
  ASSERT_TRUE(within(8s, [&] { return cubeShows(shot, kSpotX, kSpotY, kCube, kCube); }))
      << readText(errFile);

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  std::optional<Window> w = moxWindow(d);
  ASSERT_TRUE(w);
  // This build cannot listen, so a tap grows his room to say so in his bubble, and the room
  // shrinks again four seconds later. Right of the screen, the cube stands in the room's lower
  // right corner with the bubble above it; nothing is asked, so no band.
  xdotool(home, *tool,
          {"mousemove", std::to_string(kSpotX + kCube / 2), std::to_string(kSpotY + kCube / 2)});
  std::this_thread::sleep_for(300ms);
  xdotool(home, *tool, {"click", "1"});
  const int cubeX = 380 - 76 - 20 + 38, cubeY = 260 - 76 - 20 + 38;
  Cut drawn, input;
  bool cutToPage = within(3500ms, [&] {
    std::tie(drawn, input) = cutsOf(d, *w);
    return drawn.width == 380 && drawn.height == 260 && drawn.covers(cubeX, cubeY) &&
           drawn.covers(cubeX, cubeY - 38 - 30) && !drawn.covers(190, 30);
  });
  // Over the room's empty lower left the pointer is over what lies below, not over him.
  int belowX = drawn.x + 40, belowY = drawn.y + 200;
  xdotool(home, *tool, {"mousemove", std::to_string(belowX), std::to_string(belowY)});
  std::this_thread::sleep_for(200ms);
  Window root = 0, child = 0;
  int rx, ry, wx, wy;
  unsigned mask;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  fs::path opened = testsupport::screenshotPath("mox-room-with-the-bubble.png");
  (void)cubeShows(opened, drawn.x, drawn.y, 380, 260);

  EXPECT_TRUE(cutToPage) << drawn.width << "x" << drawn.height << " at " << drawn.x << ","
                         << drawn.y << " in " << drawn.rects.size() << " rectangles\n"
                         << readText(errFile);
  for (int x : {40, 190, 340}) EXPECT_FALSE(drawn.covers(x, 30)) << x << " where the band would be";
  EXPECT_FALSE(drawn.covers(40, 200));
  EXPECT_EQ(input.rects.size(), drawn.rects.size());
  EXPECT_TRUE(input.covers(cubeX, cubeY));
  EXPECT_FALSE(input.covers(40, 200));
  EXPECT_NE(child, *w) << "the pointer at " << belowX << "," << belowY << " is over him";
  std::printf("screenshot: %s\n", opened.c_str());

  // Small again, he is cut to the cube alone.
  EXPECT_TRUE(within(10s, [&] {
    Cut c = cutOf(d, *w, ShapeBounding);
    return c.width == 116 && c.covers(58, 58) && !c.covers(5, 5);
  }));
  XCloseDisplay(d);
  app.stop();
  home.killRunner();
}

}  // namespace
