// The palette hotkey in the whole program under a virtual X display: a key press from outside
// the program shows the palette window, a screenshot of it is kept, and a second press hides it.
// The presses go through the display server's test extension from here: xdotool's key command
// now and then lost its first press on a fresh display, before it reached any grab.
// The program starts its runner on 127.0.0.1:7681, so everything runs in private user, pid,
// mount and network namespaces where that port is the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/proc/process.h"
#include "tests/support/e2e/xvfb.h"

// Last: Xlib's macros would rename words of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// xdotool with these arguments; its exit status, -1 when it could not run.
int xdotool(const std::string& tool, std::vector<std::string> args) {
  args.insert(args.begin(), tool);
  base::proc::Command cmd;
  cmd.argv = std::move(args);
  cmd.timeout = 10s;
  auto r = base::proc::run(base::Context::background(), cmd);
  return r.exitCode();
}

// Alt+Space pressed and let go, as a keyboard sends it; false when the display refused it.
bool pressAltSpace() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  KeyCode alt = XKeysymToKeycode(d, XK_Alt_L);
  KeyCode space = XKeysymToKeycode(d, XK_space);
  bool ok = alt != 0 && space != 0;
  for (auto [code, down] : {std::pair{alt, True}, {space, True}, {space, False}, {alt, False}}) {
    ok = ok && XTestFakeKeyEvent(d, code, down, CurrentTime) != 0;
  }
  XSync(d, False);
  XCloseDisplay(d);
  return ok;
}

template <typename F>
bool waitFor(F&& cond, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

TEST(DesktopPalette, UnderXvfb) {
  VEMORA_NEED_TOOL(testsupport::findTool("xdotool"), "xdotool");
  testsupport::XvfbRun inner;
  testsupport::runUnderXvfb("DesktopPalette.Inner*", inner);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(inner.passed(1)) << inner.report();
}

TEST(DesktopPalette, InnerHotkeyShowsAndHides) {
  VEMORA_INSIDE_XVFB();
  auto tool = testsupport::findTool("xdotool");
  ASSERT_TRUE(tool);
  testsupport::DesktopHome home(testsupport::xvfbInnerDir() / "palette-hotkey");
  std::vector<std::string> env = home.env();
  // A closed loopback port: the hosted IDE is out of reach.
  env.push_back("VEMORA_WEB_URL=http://127.0.0.1:9/");
  fs::path errFile = home.dir() / "vemora.stderr";
  {
    testsupport::GroupProcess program({VEMORA_E2E_BIN, "--background"}, env, errFile);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(waitFor(
        [&] {
          // Pressed once the program is up (MOX is the last of its start), as a person would.
          const std::string err = testsupport::readText(errFile);
          return err.find("hotkey: registered Alt+Space\n") != std::string::npos &&
                 err.find("mox pet: ") != std::string::npos;
        },
        90s))
        << testsupport::readText(errFile);

    auto shown = [&] {
      return xdotool(*tool, {"search", "--onlyvisible", "--name", "^Vemora palette$"}) == 0;
    };
    EXPECT_FALSE(shown());
    ASSERT_TRUE(pressAltSpace());
    // The desktop log says whether the press came and why the palette went away again.
    auto logs = [&] {
      return testsupport::readText(errFile) + "--- desktop.log\n" +
             testsupport::readText(home.appData() / "logs/desktop.log");
    };
    ASSERT_TRUE(waitFor(shown, 30s)) << logs();

    fs::path shot = testsupport::screenshotPath("vemora-palette-by-hotkey.png");
    // The palette page's MOX mark.
    EXPECT_TRUE(testsupport::screenshot(shot, {0xf2, 0xbb, 0x25}))
        << "the palette never showed on screen";
    std::cout << "screenshot: " << shot.string() << std::endl;

    ASSERT_TRUE(pressAltSpace());
    EXPECT_TRUE(waitFor([&] { return !shown(); }, 30s)) << logs();
  }
  home.killRunner();
}

}  // namespace
