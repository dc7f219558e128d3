// The GTK shell on a virtual X display, which has no compositor: a transparent window is mapped
// cut to nothing until its page has drawn, then cut to its shape for drawing and input alike; an
// opaque window is never cut. A page that reports what it draws has its window cut to that as it
// changes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/src/shell/gtk_app.h"
#include "desktop/src/shell/test_util.h"
#include "desktop/src/shell/window_shape.h"
#include "tests/support/e2e/process_group.h"
#include "tests/support/skip.h"

// After the program's headers: Xlib's macros (Status) would rename their words.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#undef Status

namespace desktop::shell {
namespace {

using namespace std::chrono_literals;
using Pixels = std::set<std::pair<int, int>>;

// The cube's page keeps its parser busy for a while, so that the mapped window is seen before
// anything is drawn.
constexpr const char* kCubePage =
    "<!doctype html><html><body style=\"margin:0;background:transparent\">"
    "<script>const end = Date.now() + 700; while (Date.now() < end) {}</script>"
    "<div style=\"position:absolute;left:20px;top:20px;width:76px;height:76px;"
    "border-radius:20px;background:#f2bb25\"></div></body></html>";

// A page that says what it draws: the boxes of its shown ".drawn" elements with their radii, sent
// once a frame when they change, and on "test://do" shows or hides its band, widens it past the
// window's sides, or sends a report that must be refused.
constexpr const char* kReportingPage = R"(<!doctype html><html>
<body style="margin:0;background:transparent">
<div id="cube" class="drawn" style="position:absolute;left:110px;top:60px;width:76px;height:76px;
  border-radius:20px;background:#f2bb25"></div>
<div id="band" class="drawn" style="display:none;position:absolute;left:10px;top:10px;width:180px;
  height:30px;border-radius:12px;background:#1c1a16"></div>
<script>
const V = window.__VEMORA__, band = document.getElementById('band');
let last = '', frame = 0;
function report() {
  frame = 0;
  const areas = [...document.querySelectorAll('.drawn')].filter(e => e.getClientRects().length)
    .map(e => { const b = e.getBoundingClientRect();
      return { x: b.left, y: b.top, width: b.width, height: b.height,
               radius: parseFloat(getComputedStyle(e).borderTopLeftRadius) || 0 }; });
  const r = { width: innerWidth, height: innerHeight, areas: areas }, text = JSON.stringify(r);
  if (text !== last) { last = text; V.emit('test://drawn', r); }
}
function soon() { if (!frame) frame = requestAnimationFrame(report); }
new MutationObserver(soon).observe(document.body, { subtree: true, attributes: true });
V.listen('test://do', e => {
  if (e.payload === 'band') band.style.display = band.style.display === 'none' ? 'block' : 'none';
  if (e.payload === 'wide') { band.style.left = '-40px'; band.style.width = '400px'; }
  if (e.payload === 'bad') V.emit('test://drawn', {
    width: innerWidth, height: innerHeight, areas: [{ x: 0, y: 0, width: -5, height: 9 }] });
}).then(soon);
</script></body></html>)";

Pixels pixelsOf(const WindowShape& s) {
  Pixels out;
  for (const Rect& r : s.rects) {
    for (int y = int(r.y); y < int(r.y + r.height); ++y) {
      for (int x = int(r.x); x < int(r.x + r.width); ++x) out.insert({x, y});
    }
  }
  return out;
}

// What the X server holds as the window's shape of `kind`.
Pixels xShape(Display* d, Window w, int kind) {
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, w, kind, &count, &ordering);
  Pixels out;
  for (int i = 0; i < count; ++i) {
    for (int y = rects[i].y; y < rects[i].y + rects[i].height; ++y) {
      for (int x = rects[i].x; x < rects[i].x + rects[i].width; ++x) out.insert({x, y});
    }
  }
  if (rects != nullptr) XFree(rects);
  return out;
}

std::optional<Window> windowNamed(Display* d, const std::string& name) {
  Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
  unsigned n = 0;
  std::optional<Window> found;
  if (XQueryTree(d, root, &root, &parent, &kids, &n) == 0) return found;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* title = nullptr;
    if (XFetchName(d, kids[i], &title) != 0 && title != nullptr) {
      if (name == title) found = kids[i];
      XFree(title);
    }
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable;
}

template <typename F>
bool within(std::chrono::milliseconds limit, F&& cond) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(GtkWindowShape, WithoutACompositorATransparentWindowShowsOnlyItsShapeOnceDrawn) {
  auto xvfb = testsupport::findTool("Xvfb");
  VEMORA_NEED_TOOL(xvfb, "Xvfb");
  testing::TempDir tmp;
  testsupport::GroupProcess server(
      {*xvfb, "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}, {},
      tmp.path() / "xvfb.stderr");
  ASSERT_TRUE(server.started());
  auto number = server.waitLine([](const std::string& l) { return !l.empty(); }, 20s);
  ASSERT_TRUE(number) << testing::readFile(tmp.path() / "xvfb.stderr");
  std::string display = ":" + *number;
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  // Only for this environment: no user namespaces for the engine's sandbox and no GPU.
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);

  const WindowShape cube = roundedRectShape({20, 20, 76, 76}, 20);
  AppConfig c = testing::mainWindowConfig(Page::local("plain.html"));
  c.windows[0].title = "shape-test-plain";
  c.windows[0].size = {200, 100};
  c.windows[0].focus = false;
  WindowSpec mox;
  mox.label = "mox";
  mox.page = Page::local("mox.html");
  mox.title = "shape-test-mox";
  mox.size = {116, 116};
  mox.position = Position{300, 200};
  mox.resizable = false;
  mox.decorations = false;
  mox.transparent = true;
  mox.focus = false;
  mox.shape = cube;
  c.windows.push_back(mox);
  WindowSpec reporting = mox;
  reporting.label = "drawn";
  reporting.page = Page::local("drawn.html");
  reporting.title = "shape-test-drawn";
  reporting.size = {200, 150};
  reporting.position = Position{450, 350};
  reporting.shape = roundedRectShape({0, 0, 200, 150}, 10);
  c.windows.push_back(reporting);
  c.pageHandler = [](std::string_view path) {
    std::string body = path == "/mox.html"     ? kCubePage
                       : path == "/drawn.html" ? kReportingPage
                                               : "<!doctype html><p>plain</p>";
    return PageAnswer{200, {{"Content-Type", "text/html"}}, body};
  };

  // What the other X client saw, read once the loop has ended.
  bool mapped = false, uncutWhileBusy = false, plainShaped = true;
  Pixels before, drawn, input, grown, reshown;
  // The reporting window: its shape after each report, and after a refused one.
  const Rect room{0, 0, 200, 150};
  const Pixels cubeDrawn = pixelsOf(turnedRectShape({110, 60, 76, 76}, 20, 0, room));
  const Pixels bandDrawn = pixelsOf(turnedRectShape({10, 10, 180, 30}, 12, 0, room));
  Pixels withCube, withBand, afterRefusal, bandHidden, wideBand, wideInput;
  std::atomic<int> applied{0}, refused{0};
  long revealMs = -1;
  std::thread watcher;
  Builder b;
  b.setup([&](App& app) -> base::Status {
    app.listen("test://drawn", [&app, &applied, &refused](const Json& report) {
      auto d = readDrawnAreas(report);
      if (!d || d->viewport != Size{200, 150}) {
        ++refused;
        return;
      }
      (void)app.setWindowShape("drawn", d->shape);
      ++applied;
    });
    watcher = std::thread([&, display] {
      Display* d = XOpenDisplay(display.c_str());
      if (d == nullptr) return app.exit(3);
      std::optional<Window> w, plain;
      within(20s, [&] {
        w = windowNamed(d, "shape-test-mox");
        return w && viewable(d, *w);
      });
      if (w) {
        mapped = viewable(d, *w);
        auto at = std::chrono::steady_clock::now();
        before = xShape(d, *w, ShapeBounding);
        Bool bShaped = False, cShaped = False;
        int x, y, xb, yb;
        unsigned wd, ht, wb, hb;
        XShapeQueryExtents(d, *w, &bShaped, &x, &y, &wd, &ht, &cShaped, &xb, &yb, &wb, &hb);
        uncutWhileBusy = bShaped == False;
        if (within(20s, [&] { return !xShape(d, *w, ShapeBounding).empty(); })) {
          revealMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - at)
                         .count();
        }
        drawn = xShape(d, *w, ShapeBounding);
        input = xShape(d, *w, ShapeInput);
        // A new shape for a grown window takes effect at once.
        const Pixels wide = pixelsOf(roundedRectShape({0, 0, 116, 116}, 10));
        (void)app.setWindowShape("mox", roundedRectShape({0, 0, 116, 116}, 10));
        within(5s, [&] { return xShape(d, *w, ShapeBounding) == wide; });
        grown = xShape(d, *w, ShapeBounding);
        // Shown again, it is cut from its first frame on.
        (void)app.hideWindow("mox");
        within(5s, [&] { return !viewable(d, *w); });
        (void)app.showWindow("mox");
        within(5s, [&] { return viewable(d, *w); });
        reshown = xShape(d, *w, ShapeBounding);
      }
      // The reporting page: cut to what it says it draws, as that changes.
      std::optional<Window> r;
      within(20s, [&] {
        r = windowNamed(d, "shape-test-drawn");
        return r && viewable(d, *r);
      });
      if (r) {
        auto shapeIs = [&](const Pixels& want) {
          return within(10s, [&] { return xShape(d, *r, ShapeBounding) == want; });
        };
        Pixels both = cubeDrawn;
        both.insert(bandDrawn.begin(), bandDrawn.end());
        shapeIs(cubeDrawn);
        withCube = xShape(d, *r, ShapeBounding);
        app.emitTo("drawn", "test://do", "band");
        shapeIs(both);
        withBand = xShape(d, *r, ShapeBounding);
        app.emitTo("drawn", "test://do", "bad");
        within(10s, [&] { return refused.load() == 1; });
        // Reports are taken in turn, each good one applied before the next is read.
        afterRefusal = xShape(d, *r, ShapeBounding);
        app.emitTo("drawn", "test://do", "band");
        shapeIs(cubeDrawn);
        bandHidden = xShape(d, *r, ShapeBounding);
        app.emitTo("drawn", "test://do", "band");
        app.emitTo("drawn", "test://do", "wide");
        within(10s, [&] {
          auto now = xShape(d, *r, ShapeBounding);
          return now.contains({0, 25}) && now.contains({199, 25});
        });
        wideBand = xShape(d, *r, ShapeBounding);
        wideInput = xShape(d, *r, ShapeInput);
      }
      plain = windowNamed(d, "shape-test-plain");
      if (plain) {
        Bool bShaped = False, cShaped = False;
        int x, y, xb, yb;
        unsigned wd, ht, wb, hb;
        XShapeQueryExtents(d, *plain, &bShaped, &x, &y, &wd, &ht, &cShaped, &xb, &yb, &wb, &hb);
        plainShaped = bShaped != False;
      }
      XCloseDisplay(d);
      app.exit(0);
    });
    return {};
  });
  std::string arg0 = "desktop_shell_gtk_test";
  char* argv[] = {arg0.data(), nullptr};
  auto built = buildGtkApp(b, c, testing::envOf({{"HOME", tmp.path().string()}}), 1, argv);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_TRUE(built->app);
  int code = built->app->run({});
  if (watcher.joinable()) watcher.join();
  EXPECT_EQ(code, 0);

  ASSERT_TRUE(mapped);
  // Mapped while its page was still busy: cut to nothing, not drawn whole.
  EXPECT_FALSE(uncutWhileBusy);
  EXPECT_TRUE(before.empty()) << before.size() << " pixels before the page drew";
  EXPECT_EQ(drawn, pixelsOf(cube));
  EXPECT_EQ(input, pixelsOf(cube));
  EXPECT_EQ(grown, pixelsOf(roundedRectShape({0, 0, 116, 116}, 10)));
  EXPECT_EQ(reshown, grown);
  EXPECT_FALSE(plainShaped);

  EXPECT_EQ(withCube, cubeDrawn);
  Pixels both = cubeDrawn;
  both.insert(bandDrawn.begin(), bandDrawn.end());
  EXPECT_EQ(withBand, both);
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(afterRefusal, both) << "a refused report keeps the last shape";
  EXPECT_EQ(bandHidden, cubeDrawn);
  // The band past both sides: the window's width of it, no more.
  for (int x = 0; x < 200; ++x) EXPECT_TRUE(wideBand.contains({x, 25})) << x;
  for (auto [x, y] : wideBand) EXPECT_TRUE(x >= 0 && x < 200 && y >= 0 && y < 150);
  EXPECT_EQ(wideInput, wideBand);
  EXPECT_GE(applied.load(), 4);
  std::printf("shown %ld ms after it was mapped\n", revealMs);
}

}  // namespace
}  // namespace desktop::shell
