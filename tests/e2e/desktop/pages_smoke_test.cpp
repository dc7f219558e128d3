// The program's own console and palette pages in the whole program under a virtual X display:
// each loads under its page policy, makes its first calls (printed by the test variant), and a
// screenshot of it is kept. The program starts its runner on 127.0.0.1:7681, so everything runs
// in private user, pid, mount and network namespaces where that port is the test's own.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/e2e/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until `program` has printed every line of `want`; answers those still missing.
std::set<std::string> waitLines(testsupport::GroupProcess& program, std::set<std::string> want,
                                std::chrono::milliseconds limit) {
  (void)program.waitLine(
      [&](const std::string& l) {
        want.erase(l);
        return want.empty();
      },
      limit);
  return want;
}

// Starts the program in a fresh home, checks that the page in `webview` made each call of
// `calls`, and keeps a screenshot once the colour shows.
void smoke(const std::string& name, std::vector<std::string> args,
           std::vector<std::string> extraEnv, const std::string& webview,
           const std::vector<std::string>& calls, std::array<guchar, 3> colour) {
  testsupport::DesktopHome home(testsupport::xvfbInnerDir() / name);
  std::vector<std::string> env = home.env();
  env.push_back("VEMORA_TEST_CALLS=1");
  // A closed loopback port: the hosted IDE is out of reach, so the console stays.
  env.push_back("VEMORA_WEB_URL=http://127.0.0.1:9/");
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  fs::path errFile = home.dir() / "vemora.stderr";
  args.insert(args.begin(), VEMORA_E2E_BIN);
  {
    testsupport::GroupProcess program(args, env, errFile);
    ASSERT_TRUE(program.started());
    std::set<std::string> want;
    for (const std::string& c : calls) want.insert("test-call: " + webview + " " + c);
    std::set<std::string> missing = waitLines(program, want, 90s);
    for (const std::string& m : missing) ADD_FAILURE() << "never printed: " << m;
    EXPECT_TRUE(missing.empty()) << testsupport::readText(errFile);
    fs::path shot = testsupport::screenshotPath("vemora-" + name + "-page.png");
    EXPECT_TRUE(testsupport::screenshot(shot, colour))
        << "the " << name << " page never showed on screen";
    std::cout << "screenshot: " << shot.string() << std::endl;
  }
  home.killRunner();
}

// Runs this binary again inside the namespaces and a virtual display; the inner run does the work.
TEST(DesktopPages, UnderXvfb) {
  testsupport::XvfbRun inner;
  testsupport::runUnderXvfb("DesktopPages.Inner*", inner);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(inner.passed(2)) << inner.report();
}

// The console page in `main`: the boot probe and the first tick. Its background is #0c0d0e.
TEST(DesktopPages, InnerConsole) {
  VEMORA_INSIDE_XVFB();
  smoke("console", {}, {}, "main", {"boot_info", "companion_status", "runner_fetch"},
        {0x0c, 0x0d, 0x0e});
}

// The palette page, shown without the main window: its listeners, the voice status and the first
// search. Its MOX mark is #f2bb25.
TEST(DesktopPages, InnerPalette) {
  VEMORA_INSIDE_XVFB();
  smoke("palette", {"--background"}, {"VEMORA_TEST_SHOW=palette"}, "palette",
        {"plugin:event|listen", "voice_status", "palette_search"}, {0xf2, 0xbb, 0x25});
}

}  // namespace
