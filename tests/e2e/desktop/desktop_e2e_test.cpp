// The whole desktop program under a virtual X display: its main window opens the test page, the
// page calls commands and receives events, a screenshot of the screen is kept, and later starts
// hand their arguments to the first one. It starts or adopts its runner on 127.0.0.1:7681, so the
// display and the program run in private user, pid, mount and network namespaces where that port
// and the process list are the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "tests/support/private_ns.h"
#include "tests/support/skip.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A child in a process group of its own, with standard output read line by line and standard
// error kept in a file. The group is always ended when the object goes.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env,
       const fs::path& errFile) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, a[0].c_str(), &fa, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    reader_ = std::thread([this, fd = out[0]] { read(fd); });
  }

  ~Proc() {
    stop();
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line that satisfies `pred`, waiting at most `timeout`.
  std::optional<std::string> waitLine(const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!lines_.empty()) {
        std::string l = std::move(lines_.front());
        lines_.pop_front();
        if (pred(l)) return l;
      }
      if (eof_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (lines_.empty()) return std::nullopt;
      }
    }
  }

  // The exit code, or none when it did not end in time (it is then ended).
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    stop();
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);  // helpers of the program that outlived it
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void read(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(mu_);
          lines_.push_back(buf.substr(0, nl));
        }
        cv_.notify_all();
        buf.erase(0, nl + 1);
      }
    }
    ::close(fd);
    {
      std::lock_guard lock(mu_);
      eof_ = true;
    }
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool eof_ = false;
};

std::optional<Json> pageReport(Proc& p, const std::string& step, std::chrono::milliseconds t) {
  auto line = p.waitLine(
      [&](const std::string& l) {
        if (!l.starts_with("test-page: ")) return false;
        Json j = Json::parse(l.substr(11), nullptr, false);
        return j.is_object() && j.value("step", "") == step;
      },
      t);
  if (!line) return std::nullopt;
  return Json::parse(line->substr(11));
}

// The program's environment: the display and session of the test, a home and runtime folder of
// its own. Only for this environment: no user namespaces for the engine's sandbox and no GPU.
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
  env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  return env;
}

// The program's environment below `tmp` (an inner test's folder): a home and a private runtime
// folder of its own.
std::vector<std::string> innerEnv(const fs::path& tmp) {
  fs::path home = tmp / "home", run = tmp / "run";
  fs::create_directories(home);
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  std::vector<std::string> env = desktopEnv(home, run);
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  return env;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the whole screen until the page's background colour shows, and saves it as a PNG.
bool screenshot(const fs::path& out) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GdkWindow* root = gdk_get_default_root_window();
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  for (int attempt = 0; attempt < 40; ++attempt) {
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
    if (pb == nullptr) return false;
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
    bool pageShown = false;
    for (int y = 0; y < h && !pageShown; y += 4) {
      for (int x = 0; x < w; x += 4) {
        const guchar* p = px + y * stride + x * n;
        if (p[0] == 0x1d && p[1] == 0x2b && p[2] == 0x53) {
          pageShown = true;
          break;
        }
      }
    }
    if (pageShown) {
      fs::create_directories(out.parent_path());
      bool saved = gdk_pixbuf_save(pb, out.c_str(), "png", nullptr, nullptr);
      g_object_unref(pb);
      return saved;
    }
    g_object_unref(pb);
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

class DesktopE2E : public ::testing::Test {};

// Runs this test binary again inside a virtual display; the inner run does the work.
TEST_F(DesktopE2E, WholeProgramUnderXvfb) {
  if (std::getenv("VEMORA_E2E_INNER") != nullptr) GTEST_SKIP() << "inner run";
  auto xvfb = testsupport::findTool("xvfb-run");
  VEMORA_NEED_TOOL(xvfb, "xvfb-run");
  auto unshare = testsupport::findTool("unshare");
  VEMORA_NEED_TOOL(unshare, "unshare");
  {
    Proc probe({*unshare, "-rnpf", "--mount-proc", "true"}, {}, "/dev/null");
    VEMORA_NEED_TOOL(probe.started() && probe.wait(30s) == std::optional<int>(0),
                     "unshare -rnpf (user namespaces)");
  }
  char tmpl[] = "/tmp/vemora-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path tmp = tmpl;
  // A shell stays the namespace's first process: xvfb-run does not work as that one.
  std::vector<std::string> argv = {
      *unshare, "-rnpf", "--mount-proc",         "/bin/sh", "-c", "\"$@\"; exit $?", "sh", *xvfb,
      "-a",     "-s",    "-screen 0 1400x900x24"};
  if (auto dbus = testsupport::findTool("dbus-run-session")) {
    argv.push_back(*dbus);
    argv.push_back("--");
  }
  argv.push_back(fs::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_filter=DesktopE2E.Inner*");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("ASAN_OPTIONS=") && !v.starts_with("VEMORA_E2E_INNER=")) env.emplace_back(v);
  }
  env.push_back("VEMORA_E2E_INNER=" + tmp.string());
  // The toolkit keeps some allocations for the life of the process; they are not ours to find.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  Proc p(argv, env, tmp / "inner.stderr");
  ASSERT_TRUE(p.started());
  std::string out;
  while (auto l = p.waitLine([](const std::string&) { return true; }, 200s)) {
    out += *l + "\n";
    if (l->find("[  PASSED  ]") != std::string::npos ||
        l->find("tests, listed below:") != std::string::npos ||
        l->find("test, listed below:") != std::string::npos) {
      break;
    }
  }
  auto code = p.wait(30s);
  std::string err = readFile(tmp / "inner.stderr");
  EXPECT_EQ(code, std::optional<int>(0)) << out << "\n--- stderr\n" << err;
  EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << out << "\n--- stderr\n" << err;
  std::cout << "--- inner run\n" << out;
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

TEST_F(DesktopE2E, Inner) {
  const char* inner = std::getenv("VEMORA_E2E_INNER");
  if (inner == nullptr) GTEST_SKIP() << "runs inside WholeProgramUnderXvfb";
  ASSERT_TRUE(testsupport::bringLoopbackUp());
  fs::path tmp = inner;
  fs::path home = tmp / "home";
  std::vector<std::string> env = innerEnv(tmp);
  env.push_back(std::string("VEMORA_TEST_PAGE=") + VEMORA_E2E_PAGE);

  fs::path errFile = tmp / "vemora.stderr";
  Proc first({VEMORA_E2E_BIN}, env, errFile);
  ASSERT_TRUE(first.started());

  auto ready = pageReport(first, "ready", 90s);
  ASSERT_TRUE(ready) << readFile(errFile);
  EXPECT_EQ((*ready)["echo"], Json::parse(R"({"a":1,"b":"x<y"})")) << ready->dump();
  EXPECT_EQ((*ready)["refusal"], "refused on purpose");
  EXPECT_EQ((*ready)["unknown"], "Command no_such_command not allowed by ACL");
  EXPECT_EQ((*ready)["event"]["event"], "test://ping");
  EXPECT_EQ((*ready)["event"]["payload"], Json::parse(R"({"n":7})"));
  EXPECT_EQ((*ready)["protocol"], "vemora-page:");
  EXPECT_FALSE(ready->contains("error")) << ready->dump();

  const char* buildDir = std::getenv("VEMORA_BUILD_DIR");
  fs::path shot = fs::path(buildDir != nullptr ? buildDir : ".") / "tests/e2e/desktop/artefacts" /
                  "vemora-main-window.png";
  EXPECT_TRUE(screenshot(shot)) << "the page never showed on screen";
  std::cout << "screenshot: " << shot.string() << std::endl;

  // A later start hands over its arguments and working folder, then ends at once. With
  // "--palette" it leaves the main window's page alone.
  {
    Proc second({VEMORA_E2E_BIN, "--palette", "--hello", "world"}, env, errFile);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait(60s), std::optional<int>(0)) << readFile(errFile);
  }
  auto handed = pageReport(first, "second-instance", 30s);
  ASSERT_TRUE(handed) << readFile(errFile);
  EXPECT_EQ((*handed)["payload"]["args"],
            Json::array({VEMORA_E2E_BIN, "--palette", "--hello", "world"}));
  EXPECT_EQ((*handed)["payload"]["cwd"], fs::current_path().string());

  // A link as the only argument arrives as an open-url event as well.
  {
    Proc third({VEMORA_E2E_BIN, "vemora://auth?code=abc"}, env, errFile);
    ASSERT_TRUE(third.started());
    EXPECT_EQ(third.wait(60s), std::optional<int>(0)) << readFile(errFile);
  }
  auto link = pageReport(first, "open-url", 30s);
  ASSERT_TRUE(link) << readFile(errFile);
  EXPECT_EQ((*link)["payload"], Json::array({"vemora://auth?code=abc"}));

  // The program made itself the handler of its link scheme.
  std::string entry =
      readFile(home / ".local/share/applications/com.vemora.desktop-handler.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/vemora;"), std::string::npos) << entry;

  first.stop();
  // Its runner outlives it; the next test starts its own.
  std::ifstream pidFile(home / ".local/share/com.vemora.desktop/runner.pid");
  pid_t runner = 0;
  if (pidFile >> runner && runner > 1) ::kill(runner, SIGKILL);
}

// The test page calls commands of the table: the console's boot answer, a request to the runner
// that setup started, a refused path, an argument error, a body's error and a command that the
// access check keeps from a local page.
TEST_F(DesktopE2E, InnerCommands) {
  const char* inner = std::getenv("VEMORA_E2E_INNER");
  if (inner == nullptr) GTEST_SKIP() << "runs inside WholeProgramUnderXvfb";
  ASSERT_TRUE(testsupport::bringLoopbackUp());
  fs::path tmp = fs::path(inner) / "commands";
  fs::path home = tmp / "home";
  std::vector<std::string> env = innerEnv(tmp);
  env.push_back(std::string("VEMORA_TEST_PAGE=") + VEMORA_E2E_COMMANDS_PAGE);
  fs::path errFile = tmp / "vemora.stderr";
  Proc app({VEMORA_E2E_BIN}, env, errFile);
  ASSERT_TRUE(app.started());

  auto r = pageReport(app, "commands", 150s);
  ASSERT_TRUE(r) << readFile(errFile);
  EXPECT_FALSE(r->contains("error")) << r->dump();
  EXPECT_EQ((*r)["boot"], Json::parse(R"({"ok":true,"value":{"webBase":"https://app.vemora.app",)"
                                      R"("autoOpen":true}})"))
      << r->dump();
  EXPECT_EQ((*r)["health"]["ok"], true) << r->dump();
  EXPECT_EQ((*r)["health"]["value"]["status"], 200) << r->dump();
  EXPECT_EQ(
      (*r)["refused"],
      Json::parse(R"({"ok":false,"value":"Path not allowed by the Vemora bridge: /etc/passwd"})"));
  EXPECT_EQ((*r)["missing"]["value"],
            "invalid args `provider` for command `logout_provider`: command logout_provider "
            "missing required key provider");
  EXPECT_EQ((*r)["copy"],
            Json::parse(R"({"ok":false,"value":"Could not write to the clipboard"})"));
  EXPECT_EQ((*r)["update"],
            Json::parse(R"({"ok":false,"value":"Command update_status not allowed by ACL"})"));
  std::string err = readFile(errFile);
  EXPECT_NE(err.find("voice: dictation hotkey Alt+D unavailable: voice is not built into this "
                     "binary\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("no global hotkey available; the palette opens from the tray\n"),
            std::string::npos)
      << err;

  app.stop();
  std::ifstream pidFile(home / ".local/share/com.vemora.desktop/runner.pid");
  pid_t runner = 0;
  if (pidFile >> runner && runner > 1) ::kill(runner, SIGKILL);
}

bool runnerAnswers(const std::string& token, int want) {
  base::http::ClientOptions o;
  o.timeout = 3s;
  base::http::Client client(o);
  auto r = client.get(base::Context::background(), "http://127.0.0.1:7681/workspaces",
                      base::http::Headers{{"Authorization", "Bearer " + token}});
  return r && r->status == want;
}

template <typename F>
bool waitFor(F&& cond, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// `vemora --background` starts its runner, which outlives it and is adopted by the next start.
TEST_F(DesktopE2E, InnerRunner) {
  const char* inner = std::getenv("VEMORA_E2E_INNER");
  if (inner == nullptr) GTEST_SKIP() << "runs inside WholeProgramUnderXvfb";
  ASSERT_TRUE(testsupport::bringLoopbackUp());
  // The runner becomes our child once the program that started it is gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  fs::path tmp = fs::path(inner) / "runner";
  fs::path home = tmp / "home";
  std::vector<std::string> env = innerEnv(tmp);
  fs::path appData = home / ".local/share/com.vemora.desktop";

  fs::path firstErr = tmp / "first.stderr";
  pid_t runner = 0;
  std::string token;
  {
    Proc first({VEMORA_E2E_PROGRAM, "--background"}, env, firstErr);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(waitFor(
        [&] {
          std::ifstream in(appData / "runner.pid");
          return static_cast<bool>(in >> runner) && runner > 1;
        },
        90s))
        << readFile(firstErr);
    token = readFile(appData / "runner-token");
    while (!token.empty() && token.back() == '\n') token.pop_back();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_TRUE(waitFor([&] { return runnerAnswers(token, 200); }, 60s)) << readFile(firstErr);
    EXPECT_TRUE(runnerAnswers("not-the-token", 401));
    ::kill(first.pid(), SIGKILL);
    EXPECT_TRUE(first.wait(30s).has_value());
  }
  EXPECT_EQ(::kill(runner, 0), 0) << "the runner went with the program";
  EXPECT_TRUE(runnerAnswers(token, 200));

  fs::path secondErr = tmp / "second.stderr";
  {
    Proc second({VEMORA_E2E_PROGRAM, "--background"}, env, secondErr);
    ASSERT_TRUE(second.started());
    EXPECT_TRUE(waitFor(
        [&] {
          return readFile(secondErr).find("runner: adopting the live one on 7681\n") !=
                 std::string::npos;
        },
        90s))
        << readFile(secondErr);
    second.stop();
  }

  // Its structured log still goes to the pipe of the program that is gone: the line it logs on
  // the way out must not end it by SIGPIPE.
  ASSERT_EQ(::kill(runner, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace
