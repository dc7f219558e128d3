// The program's own console and palette pages in the whole program under a virtual X display:
// each loads under its page policy, makes its first calls (printed by the test variant), and a
// screenshot of it is kept. The program starts its runner on 127.0.0.1:7681, so everything runs
// in private user, pid, mount and network namespaces where that port is the test's own.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/process.h"
#include "tests/support/private_ns.h"
#include "tests/support/skip.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program with its standard output read line by line; the whole group ends with the object.
class Program {
 public:
  Program(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& errFile) {
    base::proc::Command cmd;
    cmd.argv = std::move(argv);
    cmd.env = std::move(env);
    cmd.stdoutMode = base::proc::Output::kLines;
    cmd.onStdout = [this](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    };
    cmd.stderrMode = base::proc::Output::kLines;
    cmd.onStderr = [errFile](std::string_view line) {
      std::ofstream(errFile, std::ios::app) << line << '\n';
    };
    auto p = base::proc::Process::start(base::Context::background(), std::move(cmd));
    if (p) proc_ = std::move(*p);
  }

  ~Program() {
    if (!proc_) return;
    (void)base::proc::killGroup(proc_->pgid(), SIGTERM);
    std::this_thread::sleep_for(300ms);  // a moment to close its windows before the hard end
    (void)base::proc::killGroup(proc_->pgid(), SIGKILL);
    proc_->wait();
  }

  bool started() const { return proc_ != nullptr; }

  // Waits until the program has printed every line of `want`; answers those still missing.
  std::set<std::string> waitLines(std::set<std::string> want, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const std::string& l : lines_) want.erase(l);
      if (want.empty() || cv_.wait_until(lock, end) == std::cv_status::timeout) {
        for (const std::string& l : lines_) want.erase(l);
        return want;
      }
    }
  }

 private:
  std::unique_ptr<base::proc::Process> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

std::vector<std::string> desktopEnv(const fs::path& home, const fs::path& run) {
  std::vector<std::string> env;
  for (const char* keep : {"PATH", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "LANG"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_RUNTIME_DIR=" + run.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
  env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  // Only for this environment: no user namespaces for the engine's sandbox and no GPU.
  env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  env.push_back("VEMORA_TEST_CALLS=1");
  // A closed loopback port: the hosted IDE is out of reach, so the console stays.
  env.push_back("VEMORA_WEB_URL=http://127.0.0.1:9/");
  return env;
}

// Takes the whole screen until a pixel of the page's own colour shows, and saves it as a PNG.
bool screenshot(const fs::path& out, guchar r, guchar g, guchar b) {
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
        shown = p[0] == r && p[1] == g && p[2] == b;
      }
    }
    bool saved = false;
    if (shown) {
      fs::create_directories(out.parent_path());
      saved = gdk_pixbuf_save(pb, out.c_str(), "png", nullptr, nullptr);
    }
    g_object_unref(pb);
    if (shown) return saved;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

fs::path artefact(const std::string& name) {
  const char* buildDir = std::getenv("VEMORA_BUILD_DIR");
  return fs::path(buildDir != nullptr ? buildDir : ".") / "tests/e2e/desktop/artefacts" / name;
}

// Starts the program in a fresh home, checks that the page in `webview` made each call of
// `calls`, and keeps a screenshot once the colour shows.
void smoke(const std::string& name, std::vector<std::string> args,
           std::vector<std::string> extraEnv, const std::string& webview,
           const std::vector<std::string>& calls, guchar r, guchar g, guchar b) {
  fs::path tmp = fs::path(std::getenv("VEMORA_E2E_INNER")) / name;
  fs::path home = tmp / "home", run = tmp / "run";
  fs::create_directories(home);
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  std::vector<std::string> env = desktopEnv(home, run);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  fs::path errFile = tmp / "vemora.stderr";
  args.insert(args.begin(), VEMORA_E2E_BIN);
  {
    Program program(args, env, errFile);
    ASSERT_TRUE(program.started());
    std::set<std::string> want;
    for (const std::string& c : calls) want.insert("test-call: " + webview + " " + c);
    std::set<std::string> missing = program.waitLines(want, 90s);
    for (const std::string& m : missing) ADD_FAILURE() << "never printed: " << m;
    EXPECT_TRUE(missing.empty()) << readFile(errFile);
    fs::path shot = artefact("vemora-" + name + "-page.png");
    EXPECT_TRUE(screenshot(shot, r, g, b)) << "the " << name << " page never showed on screen";
    std::cout << "screenshot: " << shot.string() << std::endl;
  }
  // The runner outlives the program; the next start brings its own.
  std::ifstream pidFile(home / ".local/share/com.vemora.desktop/runner.pid");
  pid_t runner = 0;
  if (pidFile >> runner && runner > 1) ::kill(runner, SIGKILL);
}

// Runs this binary again inside the namespaces and a virtual display; the inner run does the work.
TEST(DesktopPages, UnderXvfb) {
  if (std::getenv("VEMORA_E2E_INNER") != nullptr) GTEST_SKIP() << "inner run";
  auto xvfb = testsupport::findTool("xvfb-run");
  VEMORA_NEED_TOOL(xvfb, "xvfb-run");
  auto unshare = testsupport::findTool("unshare");
  VEMORA_NEED_TOOL(unshare, "unshare");
  auto probe = base::proc::run(
      base::Context::background(),
      base::proc::Command{.argv = {*unshare, "-rnpf", "--mount-proc", "true"}, .timeout = 30s});
  VEMORA_NEED_TOOL(probe.ok(), "unshare -rnpf (user namespaces)");
  char tmpl[] = "/tmp/vemora-pages-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path tmp = tmpl;
  // A shell stays the namespace's first process: xvfb-run does not work as that one.
  base::proc::Command cmd;
  cmd.argv = {
      *unshare, "-rnpf", "--mount-proc",         "/bin/sh", "-c", "\"$@\"; exit $?", "sh", *xvfb,
      "-a",     "-s",    "-screen 0 1400x900x24"};
  if (auto dbus = testsupport::findTool("dbus-run-session")) {
    cmd.argv.push_back(*dbus);
    cmd.argv.push_back("--");
  }
  cmd.argv.push_back(fs::read_symlink("/proc/self/exe").string());
  cmd.argv.push_back("--gtest_filter=DesktopPages.Inner*");
  std::vector<std::string> env;
  for (const std::string& e : base::proc::currentEnv()) {
    if (!e.starts_with("ASAN_OPTIONS=") && !e.starts_with("VEMORA_E2E_INNER=")) env.push_back(e);
  }
  env.push_back("VEMORA_E2E_INNER=" + tmp.string());
  // The toolkit keeps some allocations for the life of the process; they are not ours to find.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  cmd.env = env;
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.combineOutput = true;
  cmd.timeout = 240s;
  auto out = base::proc::run(base::Context::background(), std::move(cmd));
  EXPECT_TRUE(out.ok()) << out.stdoutText;
  EXPECT_NE(out.stdoutText.find("[  PASSED  ] 2 tests"), std::string::npos) << out.stdoutText;
  std::cout << "--- inner run\n" << out.stdoutText;
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

// The console page in `main`: the boot probe and the first tick. Its background is #0c0d0e.
TEST(DesktopPages, InnerConsole) {
  if (std::getenv("VEMORA_E2E_INNER") == nullptr) GTEST_SKIP() << "runs inside UnderXvfb";
  ASSERT_TRUE(testsupport::bringLoopbackUp());
  smoke("console", {}, {}, "main", {"boot_info", "companion_status", "runner_fetch"}, 0x0c, 0x0d,
        0x0e);
}

// The palette page, shown without the main window: its listeners, the voice status and the first
// search. Its MOX mark is #f2bb25.
TEST(DesktopPages, InnerPalette) {
  if (std::getenv("VEMORA_E2E_INNER") == nullptr) GTEST_SKIP() << "runs inside UnderXvfb";
  ASSERT_TRUE(testsupport::bringLoopbackUp());
  smoke("palette", {"--background"}, {"VEMORA_TEST_SHOW=palette"}, "palette",
        {"plugin:event|listen", "voice_status", "palette_search"}, 0xf2, 0xbb, 0x25);
}

}  // namespace
