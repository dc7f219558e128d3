// The IDE hand-off as a whole: the console page asks for the IDE, the main window goes to the
// exact hand-off address on a loopback stand-in of the IDE's development server, and the IDE
// page there opens a desk window and a browser tab. Under a virtual X display in private
// namespaces (the runner's fixed port and 127.0.0.1:5199 are the test's own there).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "tests/support/private_ns.h"
#include "tests/support/skip.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child in a process group of its own, its output in files; the group is ended with it.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env,
       const fs::path& outFile) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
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
    if (::posix_spawn(&pid_, a[0].c_str(), &fa, &attr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Proc() { stop(); }

  bool started() const { return pid_ > 0; }

  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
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
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);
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
  pid_t pid_ = -1;
};

// The IDE page: in the main window it reports its address, opens a desk window and a browser
// tab (twice, then elsewhere); in a desk window it reports its address.
constexpr const char* kIdePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>IDE stand-in</title></head>
<body style="background:#008751;color:#fff1e8;font:24px sans-serif"><h1>IDE stand-in</h1>
<script>
(async function () {
  const report = (kind, data) =>
    fetch('/report?kind=' + kind + '&j=' + encodeURIComponent(JSON.stringify(data)));
  const api = window.__VEMORA__;
  if (location.hash.includes('&desk=')) {
    await report('desk', { href: location.href });
    return;
  }
  await report('main', { href: location.href });
  const call = async (cmd, args) => {
    try { return { ok: await api.invoke(cmd, args) }; } catch (e) { return { error: String(e) }; }
  };
  await report('desk-open', await call('open_desk_window', { desk: 'e2e-desk' }));
  const rect = { x: 40, y: 120, w: 400, h: 300 };
  const first = await call('browser_open', { id: 1, url: 'http://127.0.0.1:5199/tab', rect });
  for (let i = 0; i < 400; i++) {
    const seen = await (await fetch('/tab-seen')).text();
    if (seen === 'yes') break;
    await new Promise((r) => setTimeout(r, 25));
  }
  const again = await call('browser_open', { id: 1, url: 'http://127.0.0.1:5199/tab', rect });
  const moved = await call('browser_navigate', { id: 1, url: 'http://127.0.0.1:5199/tab2' });
  await report('tabs', { first, again, moved });
})();
</script></body></html>)";

// The stand-in of the IDE's development server.
class IdeServer {
 public:
  IdeServer() {
    auto l = base::http::Listener::listen("127.0.0.1:5199");
    if (!l) {
      error_ = l.error().message();
      return;
    }
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); });
    thread_ =
        std::thread([this, l = std::move(*l)]() mutable { (void)server_->serve(std::move(l)); });
  }
  ~IdeServer() {
    if (server_) server_->close();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& error() const { return error_; }

  std::optional<Json> waitReport(const std::string& kind, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return reports_.contains(kind); })) return std::nullopt;
    return reports_[kind];
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  void serve(base::http::ResponseWriter& w, base::http::Request& r) {
    std::string path = r.path(), body = "", type = "text/html";
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      if (path == "/report") {
        reports_[r.queryValue("kind")] = Json::parse(r.queryValue("j"), nullptr, false);
        type = "text/plain";
      } else if (path == "/tab-seen") {
        body = hits_["/tab"] > 0 ? "yes" : "no";
        type = "text/plain";
      } else if (path == "/" || path == "/index.html") {
        body = kIdePage;
      } else {
        body = "<!doctype html><body style=\"background:#ffa300\">" + path + "</body>";
      }
    }
    cv_.notify_all();
    w.header().set("Content-Type", type);
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    (void)w.write(body);
  }

  std::string error_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Json> reports_;
  std::map<std::string, int> hits_;
};

// The whole screen once a pixel of the given colour shows, saved as a PNG.
bool screenshot(const fs::path& out, const guchar rgb[3]) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GdkWindow* root = gdk_get_default_root_window();
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  for (int attempt = 0; attempt < 40; ++attempt) {
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
    if (pb == nullptr) return false;
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
    bool shown = false;
    for (int y = 0; y < h && !shown; y += 4) {
      for (int x = 0; x < w; x += 4) {
        const guchar* p = px + y * stride + x * n;
        if (p[0] == rgb[0] && p[1] == rgb[1] && p[2] == rgb[2]) {
          shown = true;
          break;
        }
      }
    }
    if (shown) {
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
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  return env;
}

TEST(IdeE2E, HandOffUnderXvfb) {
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
  char tmpl[] = "/tmp/vemora-ide-e2e-XXXXXX";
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
  argv.push_back("--gtest_filter=IdeE2E.Inner*");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("ASAN_OPTIONS=") && !v.starts_with("VEMORA_E2E_INNER=")) env.emplace_back(v);
  }
  env.push_back("VEMORA_E2E_INNER=" + tmp.string());
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  Proc p(argv, env, tmp / "inner.out");
  ASSERT_TRUE(p.started());
  auto code = p.wait(240s);
  std::string out = readFile(tmp / "inner.out");
  EXPECT_EQ(code, std::optional<int>(0)) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  std::cout << "--- inner run\n" << out;
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

TEST(IdeE2E, Inner) {
  const char* inner = std::getenv("VEMORA_E2E_INNER");
  if (inner == nullptr) GTEST_SKIP() << "runs inside HandOffUnderXvfb";
  ASSERT_TRUE(testsupport::bringLoopbackUp());
  fs::path tmp = inner;
  fs::path home = tmp / "home", run = tmp / "run";
  fs::create_directories(home);
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  IdeServer ide;
  ASSERT_EQ(ide.error(), "");

  std::vector<std::string> env = desktopEnv(home, run);
  env.push_back(std::string("VEMORA_TEST_PAGE=") + VEMORA_E2E_CONSOLE_PAGE);
  env.push_back("VEMORA_WEB_URL=http://127.0.0.1:5199");
  fs::path log = tmp / "vemora.out";
  Proc program({VEMORA_E2E_BIN}, env, log);
  ASSERT_TRUE(program.started());

  auto main = ide.waitReport("main", 120s);
  ASSERT_TRUE(main) << readFile(log);
  fs::path appData = home / ".local/share/com.vemora.desktop";
  std::string token = readFile(appData / "runner-token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ((*main)["href"], "http://127.0.0.1:5199/#runner=http%3A%2F%2F127.0.0.1%3A7681&token=" +
                                 token + "&shell=desktop&hotkey=&appver=0.7.84");

  auto opened = ide.waitReport("desk-open", 60s);
  ASSERT_TRUE(opened) << readFile(log);
  EXPECT_TRUE(opened->contains("ok")) << opened->dump();
  auto desk = ide.waitReport("desk", 60s);
  ASSERT_TRUE(desk) << readFile(log);
  std::string deskHref = (*desk)["href"];
  EXPECT_TRUE(deskHref.ends_with("&desk=e2e-desk")) << deskHref;
  EXPECT_TRUE(deskHref.find("&token=" + token + "&") != std::string::npos) << deskHref;

  auto tabs = ide.waitReport("tabs", 60s);
  ASSERT_TRUE(tabs) << readFile(log);
  EXPECT_EQ((*tabs)["first"]["ok"], "http://127.0.0.1:5199/tab") << tabs->dump();
  EXPECT_EQ((*tabs)["again"]["ok"], "http://127.0.0.1:5199/tab") << tabs->dump();
  EXPECT_EQ((*tabs)["moved"]["ok"], "http://127.0.0.1:5199/tab2") << tabs->dump();
  for (int i = 0; i < 400 && ide.hits("/tab2") == 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(ide.hits("/tab2"), 1);
  // Opening the address the tab already shows loaded nothing.
  EXPECT_EQ(ide.hits("/tab"), 1);

  const char* buildDir = std::getenv("VEMORA_BUILD_DIR");
  fs::path shot = fs::path(buildDir != nullptr ? buildDir : ".") / "tests/e2e/desktop/artefacts" /
                  "vemora-ide-hand-off.png";
  const guchar ideGreen[3] = {0x00, 0x87, 0x51};
  EXPECT_TRUE(screenshot(shot, ideGreen)) << "the IDE page never showed on screen";
  std::cout << "screenshot: " << shot.string() << std::endl;

  program.stop();
  std::ifstream pidFile(appData / "runner.pid");
  pid_t runner = 0;
  if (pidFile >> runner && runner > 1) ::kill(runner, SIGKILL);
}

}  // namespace
