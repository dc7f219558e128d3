#pragma once

// The whole desktop program under a virtual X display. The program starts or adopts its runner on
// the fixed port 7681, so the outer test runs its binary again in private user, pid, mount and
// network namespaces, where that port and the process list are the test's own, under xvfb-run
// and a session bus of its own; the inner tests there start the program in a home of their own.
//
//   TEST(Suite, UnderXvfb) {
//     testsupport::XvfbRun inner;
//     testsupport::runUnderXvfb("Suite.Inner*", inner);
//     if (IsSkipped() || HasFatalFailure()) return;
//     EXPECT_TRUE(inner.passed(2)) << inner.report();
//   }
//   TEST(Suite, InnerSomething) {
//     VEMORA_INSIDE_XVFB();
//     testsupport::DesktopHome home(testsupport::xvfbInnerDir() / "something");
//     testsupport::GroupProcess program({VEMORA_E2E_BIN}, home.env(), home.dir() / "err");
//     ...
//     home.killRunner();
//   }

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/e2e/process_group.h"
#include "tests/support/private_ns.h"
#include "tests/support/skip.h"

extern char** environ;

namespace testsupport {

// The folder the outer run gave the inner tests; empty outside the inner run.
inline std::filesystem::path xvfbInnerDir() {
  const char* v = ::getenv("VEMORA_E2E_INNER");
  return v != nullptr ? std::filesystem::path(v) : std::filesystem::path();
}

// The first line of an inner test: skips it outside the inner run, and brings the namespace's
// loopback up.
#define VEMORA_INSIDE_XVFB()                                                               \
  if (::testsupport::xvfbInnerDir().empty()) GTEST_SKIP() << "runs inside the outer test"; \
  ASSERT_TRUE(::testsupport::bringLoopbackUp())

// A file's text; empty when it cannot be read.
inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How an inner run ended and what it printed.
struct XvfbRun {
  std::optional<int> code;  // none: it did not end in time
  std::string out;          // standard output: the inner tests' report
  std::string err;          // standard error: the display server, the session bus, the tests' logs

  // True when the run ended well and passed exactly `n` tests.
  bool passed(int n) const {
    return code == std::optional<int>(0) && out.find(passedLine(n)) != std::string::npos;
  }
  std::string report() const {
    return out + "\n--- exit status " + (code ? std::to_string(*code) : "none (ended)") +
           "\n--- stderr\n" + err;
  }
};

// A display number held for one outer run. Runs side by side in pid namespaces of their own see
// none of each other's display servers, so a server takes another's lock in /tmp for a dead one's
// and both serve one number, sharing its socket and compiled keymap file; xvfb-run's own choice
// (-a) races the same way. The hold is a lock on one byte of a shared file, which the kernel
// drops with the process, so a killed run holds nothing.
class DisplayClaim {
 public:
  DisplayClaim() {
    fd_ = ::open("/tmp/vemora-e2e-displays", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return;
    namespace fs = std::filesystem;
    for (int n = kFirst; n < kFirst + kCount; ++n) {
      struct flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      l.l_start = n;
      l.l_len = 1;
      if (::fcntl(fd_, F_OFD_SETLK, &l) != 0) continue;
      std::error_code ec;
      const std::string num = std::to_string(n);
      // A server of another program, or one of ours killed before it cleaned up.
      if (fs::exists("/tmp/.X" + num + "-lock", ec) || fs::exists("/tmp/.X11-unix/X" + num, ec)) {
        l.l_type = F_UNLCK;
        (void)::fcntl(fd_, F_OFD_SETLK, &l);
        continue;
      }
      number_ = n;
      return;
    }
  }
  ~DisplayClaim() {
    if (fd_ >= 0) ::close(fd_);
  }
  DisplayClaim(const DisplayClaim&) = delete;
  DisplayClaim& operator=(const DisplayClaim&) = delete;

  // None when no number could be held: xvfb-run then chooses.
  std::optional<int> number() const { return number_; }

 private:
  // Above the numbers that xvfb-run -a and display servers choosing their own start from.
  static constexpr int kFirst = 200;
  static constexpr int kCount = 800;
  int fd_ = -1;
  std::optional<int> number_;
};

// Runs the tests of this binary that match `filter` again, inside the namespaces and under the
// virtual display, and tells how that run went in `run`. Skips the calling test (fails it under
// CI=true) without xvfb-run or unshare, or where user namespaces are refused. GTEST_SKIP and
// ASSERT end this function only: the caller returns when IsSkipped() or HasFatalFailure().
inline void runUnderXvfb(const std::string& filter, XvfbRun& run) {
  using namespace std::chrono_literals;
  namespace fs = std::filesystem;
  if (!xvfbInnerDir().empty()) GTEST_SKIP() << "the inner run";
  auto xvfb = findTool("xvfb-run");
  VEMORA_NEED_TOOL(xvfb, "xvfb-run");
  auto unshare = findTool("unshare");
  VEMORA_NEED_TOOL(unshare, "unshare");
  {
    GroupProcess probe({*unshare, "-rnpf", "--mount-proc", "true"}, {}, "/dev/null");
    VEMORA_NEED_TOOL(probe.started() && probe.wait(30s) == std::optional<int>(0),
                     "unshare -rnpf (user namespaces)");
  }
  char tmpl[] = "/tmp/vemora-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path tmp = tmpl;
  // A shell stays the namespace's first process: xvfb-run does not work as that one. xvfb-run
  // ends without waiting for the display server it stopped, and the namespace's processes are
  // killed once the shell ends: the shell waits (a few seconds at most) for the server to remove
  // its lock and socket in /tmp, which a killed one leaves behind.
  constexpr const char* kWrapper =
      "\"$@\"; s=$?; i=0; while [ $i -lt 100 ] && grep -qsx Xvfb /proc/[0-9]*/comm; do "
      "sleep 0.05; i=$((i + 1)); done; exit $s";
  DisplayClaim display;
  std::vector<std::string> argv = {*unshare, "-rnpf",  "--mount-proc", "/bin/sh",
                                   "-c",     kWrapper, "sh",           *xvfb};
  if (auto n = display.number()) {
    argv.insert(argv.end(), {"-n", std::to_string(*n)});
  } else {
    argv.push_back("-a");
  }
  argv.insert(argv.end(), {"-s", "-screen 0 1400x900x24"});
  if (auto dbus = findTool("dbus-run-session")) {
    argv.push_back(*dbus);
    argv.push_back("--");
  }
  argv.push_back(fs::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_filter=" + filter);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("ASAN_OPTIONS=") && !v.starts_with("VEMORA_E2E_INNER=")) env.emplace_back(v);
  }
  env.push_back("VEMORA_E2E_INNER=" + tmp.string());
  // The toolkit keeps some allocations for the life of the process; they are not ours to find.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  {
    GroupProcess p(argv, env, tmp / "inner.stderr");
    EXPECT_TRUE(p.started()) << "start " << argv[0];
    if (p.started()) {
      auto end = std::chrono::steady_clock::now() + 240s;
      auto any = [](const std::string&) { return true; };
      while (auto l = p.waitLine(any, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          end - std::chrono::steady_clock::now()))) {
        run.out += *l + "\n";
      }
      run.code = p.wait(30s);
    }
  }
  run.err = readText(tmp / "inner.stderr");
  std::cout << "--- inner run\n" << run.out;
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

// A home of its own for the desktop program in an inner test, below `dir`: `dir`/home and a
// private runtime folder `dir`/run.
class DesktopHome {
 public:
  explicit DesktopHome(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(run());
    ::chmod(run().c_str(), 0700);
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path run() const { return dir_ / "run"; }
  // The program's data folder in that home.
  std::filesystem::path appData() const { return home() / ".local/share/com.vemora.desktop"; }

  // The program's environment: the display and session bus of the run, this home and runtime
  // folder.
  std::vector<std::string> env() const {
    std::vector<std::string> env;
    for (const char* keep : {"PATH", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "LANG"}) {
      if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    env.push_back("HOME=" + home().string());
    env.push_back("XDG_RUNTIME_DIR=" + run().string());
    env.push_back("XDG_CONFIG_HOME=" + (home() / ".config").string());
    env.push_back("XDG_DATA_HOME=" + (home() / ".local/share").string());
    env.push_back("XDG_CACHE_HOME=" + (home() / ".cache").string());
    // Only for this environment: no user namespaces for the engine's sandbox and no GPU.
    env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
    env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
  }

  // The runner's token that the program wrote, without its line end.
  std::string runnerToken() const {
    std::string token = readText(appData() / "runner-token");
    while (!token.empty() && token.back() == '\n') token.pop_back();
    return token;
  }

  // Ends the runner that the program started: it outlives the program, and the next test starts
  // its own.
  void killRunner() const {
    std::ifstream pidFile(appData() / "runner.pid");
    pid_t runner = 0;
    if (pidFile >> runner && runner > 1) ::kill(runner, SIGKILL);
  }

 private:
  std::filesystem::path dir_;
};

// Where a screenshot named `name` is kept: the build tree's tests/e2e/desktop/artefacts.
inline std::filesystem::path screenshotPath(const std::string& name) {
  const char* buildDir = ::getenv("VEMORA_BUILD_DIR");
  return std::filesystem::path(buildDir != nullptr ? buildDir : ".") /
         "tests/e2e/desktop/artefacts" / name;
}

// Takes the whole screen until a pixel of the colour `rgb` shows (for up to 15 s), and saves it
// as a PNG at `out`; false when the colour never showed.
inline bool screenshot(const std::filesystem::path& out, std::array<guchar, 3> rgb) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GdkWindow* root = gdk_get_default_root_window();
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  for (int attempt = 0; attempt < 60; ++attempt) {
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
    if (pb == nullptr) return false;
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
    bool shown = false;
    for (int y = 0; y < h && !shown; y += 2) {
      for (int x = 0; x < w && !shown; x += 2) {
        const guchar* p = px + y * stride + x * n;
        shown = p[0] == rgb[0] && p[1] == rgb[1] && p[2] == rgb[2];
      }
    }
    bool saved = false;
    if (shown) {
      std::filesystem::create_directories(out.parent_path());
      saved = gdk_pixbuf_save(pb, out.c_str(), "png", nullptr, nullptr);
    }
    g_object_unref(pb);
    if (shown) return saved;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

}  // namespace testsupport
