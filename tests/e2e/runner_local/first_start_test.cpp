// What a new user meets when starting the built runner: settings that cannot serve stop the start
// and name the setting, and the start as `make run` makes it prints the page it serves.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/proc/process.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/private_ns.h"

// Apart from the other suite of this program, which shares its translation unit.
namespace firststart {
namespace {

constexpr const char* kToken = "first-start-0123456789abcdef0123456789abcdef0123456789abcdef01";

std::string runnerBin() {
  const char* v = ::getenv("VEMORA_E2E_RUNNER");
  return v != nullptr && *v != '\0' ? v : RUNNER_LOCAL_BIN;
}

// One run of the runner to its end or until stopped, both output streams kept.
class Started {
 public:
  explicit Started(const std::map<std::string, std::string>& env) {
    base::proc::Command cmd;
    cmd.argv = {runnerBin()};
    cmd.env = std::vector<std::string>();
    for (const auto& [k, v] : env) cmd.env->push_back(k + "=" + v);
    cmd.stdoutMode = base::proc::Output::kLines;
    cmd.onStdout = [this](std::string_view line) { keep(out_, line); };
    cmd.stderrMode = base::proc::Output::kLines;
    cmd.onStderr = [this](std::string_view line) { keep(err_, line); };
    cmd.timeout = std::chrono::seconds(60);
    auto p = base::proc::Process::start(base::Context::background(), std::move(cmd));
    if (!p) {
      ADD_FAILURE() << "start: " << p.error().message();
      return;
    }
    proc_ = std::move(*p);
  }
  ~Started() { proc_.reset(); }

  base::proc::Process& proc() { return *proc_; }
  std::string out() const { return text(out_); }
  std::string err() const { return text(err_); }
  // Waits until standard output or the log holds `want`; false after 20 s.
  bool waitFor(const std::string& want) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto* lines : {&out_, &err_}) {
        for (const auto& l : *lines) {
          if (l.find(want) != std::string::npos) return true;
        }
      }
      return false;
    });
  }

 private:
  void keep(std::vector<std::string>& to, std::string_view line) {
    std::lock_guard lock(mu_);
    to.emplace_back(line);
    cv_.notify_all();
  }
  std::string text(const std::vector<std::string>& lines) const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> out_, err_;
  std::unique_ptr<base::proc::Process> proc_;
};

std::map<std::string, std::string> baseEnv(const std::string& dir) {
  return {{"PATH", "/usr/bin:/bin"},        {"HOME", dir + "/home"},
          {"TERMINAL_ADDR", "127.0.0.1:0"}, {"TERMINAL_TOKEN", kToken},
          {"RUNNER_PRINT_PAGE", "1"},       {"RUNNER_PID_FILE", dir + "/runner.pid"}};
}

// Runs the runner with `env` to its end: status 1, the fatal record holding `fatal`, no pid
// file, and no page printed.
void expectRefused(const std::string& dir, const std::map<std::string, std::string>& env,
                   const std::string& fatal) {
  Started r(env);
  const auto& done = r.proc().wait();
  EXPECT_TRUE(done.state.exited) << done.state.text();
  EXPECT_EQ(done.state.code, 1) << r.err();
  EXPECT_NE(r.err().find("level=ERROR msg=fatal service=runner err=" + fatal), std::string::npos)
      << r.err();
  EXPECT_EQ(r.out(), "");
  EXPECT_FALSE(base::fs::lstat(dir + "/runner.pid"));
}

TEST(FirstStart, AWorkspacesRootThatCannotServeStopsTheStart) {
  std::string dir = testsupport::tempDir("first-start");
  ASSERT_TRUE(base::fs::makeDirAll(dir + "/home"));
  ASSERT_TRUE(base::fs::writeFileAtomic(dir + "/afile", "x"));
  struct Case {
    std::string root, fatal;
  };
  const Case cases[] = {
      {dir + "/afile", R"("WORKSPACES_DIR \")" + dir + R"(/afile\" is not a folder")"},
      {dir + "/afile/ws", R"("WORKSPACES_DIR \")" + dir + R"(/afile/ws\" cannot be made: \")" +
                              dir + R"(/afile\" is not a folder")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto env = baseEnv(dir);
    env["WORKSPACES_DIR"] = c.root;
    expectRefused(dir, env, c.fatal);
  }
  (void)base::fs::removeAll(dir);
}

TEST(FirstStart, AReadOnlyHomeStopsTheStart) {
  testsupport::runInPrivateNamespace("FirstStartInside.AReadOnlyHomeStopsTheStart", 1);
}

TEST(FirstStartInside, AReadOnlyHomeStopsTheStart) {
  VEMORA_INSIDE_PRIVATE_NAMESPACE();
  std::string dir = testsupport::tempDir("first-start-ro");
  const std::string home = dir + "/home";
  ASSERT_TRUE(base::fs::makeDirAll(home));
  // A read-only bind of the home folder over itself, seen by this namespace only; the flags a
  // namespace may not drop are kept.
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(home.c_str(), &vfs), 0);
  unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
  for (auto [st, ms] : {std::pair{ST_NOSUID, MS_NOSUID},
                        {ST_NODEV, MS_NODEV},
                        {ST_NOEXEC, MS_NOEXEC},
                        {ST_NOATIME, MS_NOATIME},
                        {ST_NODIRATIME, MS_NODIRATIME},
                        {ST_RELATIME, MS_RELATIME}}) {
    if (vfs.f_flag & st) flags |= ms;
  }
  ASSERT_EQ(::mount(home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr), 0) << errno;
  ASSERT_EQ(::mount(nullptr, home.c_str(), nullptr, flags, nullptr), 0) << errno;

  const std::string root = home + "/.fh/workspaces";
  expectRefused(dir, baseEnv(dir),
                R"("WORKSPACES_DIR unset and the workspaces root in the home folder, \")" + root +
                    R"(\", cannot be made: \")" + home +
                    R"x(\" is not writable (Read-only file system)")x");
  ASSERT_EQ(::umount(home.c_str()), 0);
  (void)base::fs::removeAll(dir);
}

// `make run` hands the runner its token in the environment and asks it to print the page: the
// address it prints is the one it bound, and a runner that cannot bind prints none.
TEST(FirstStart, TheStartOfMakeRunPrintsThePageItServes) {
  std::string dir = testsupport::tempDir("first-start-page");
  ASSERT_TRUE(base::fs::makeDirAll(dir + "/home"));
  auto env = baseEnv(dir);
  env["WORKSPACES_DIR"] = dir + "/ws";
  // The log file takes the standard output, but never the page address with its token.
  env["RUNNER_LOG_FILE"] = dir + "/runner.log";
  Started first(env);
  ASSERT_TRUE(first.waitFor("terminal page: ")) << first.err();
  std::string printed = first.out();
  const std::string head = "terminal page: http://127.0.0.1:";
  ASSERT_TRUE(printed.starts_with(head)) << printed;
  size_t colon = head.size();
  size_t slash = printed.find('/', colon);
  ASSERT_NE(slash, std::string::npos);
  std::string port = printed.substr(colon, slash - colon);
  EXPECT_EQ(printed, head + port + "/?token=" + kToken + "\n");
  EXPECT_NE(port, "0");
  EXPECT_TRUE(first.waitFor(" at http://127.0.0.1:" + port + " ")) << first.err();

  base::http::Client client;
  base::http::ClientRequest page;
  page.url = "http://127.0.0.1:" + port + "/?token=" + kToken;
  auto served = client.send(base::Context::background(), page);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  base::http::ClientRequest api;
  api.url = "http://127.0.0.1:" + port + "/workspaces";
  api.headers = base::http::Headers{{"Authorization", std::string("Bearer ") + kToken}};
  auto listed = client.send(base::Context::background(), api);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;

  // A second start on the same address fails to bind and prints nothing.
  auto second = baseEnv(dir);
  second["TERMINAL_ADDR"] = "127.0.0.1:" + port;
  second["RUNNER_PID_FILE"] = dir + "/second.pid";
  Started again(second);
  const auto& done = again.proc().wait();
  EXPECT_EQ(done.state.code, 1) << again.err();
  EXPECT_NE(again.err().find("address already in use"), std::string::npos) << again.err();
  EXPECT_EQ(again.out(), "");

  auto logged = base::fs::readFile(dir + "/runner.log");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->find(kToken), std::string::npos) << *logged;
  (void)base::fs::removeAll(dir);
}

}  // namespace
}  // namespace firststart
