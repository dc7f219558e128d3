// The runner code against real processes, in a private namespace: port 7681 and the process list
// belong to these tests alone, so a scan for runner processes finds only theirs.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "base/fs.h"
#include "base/http/client.h"
#include "desktop/src/runner_link/pairing.h"
#include "desktop/src/runner_link/runner_adopt.h"
#include "desktop/src/runner_link/runner_start.h"
#include "desktop/src/runner_link/runner_watch.h"
#include "desktop/src/shell/headless_app.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_runner.h"
#include "tests/support/private_ns.h"
#include "tests/support/tempdir.h"

namespace desktop::runner_link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

TEST(RunnerProcesses, InAPrivateNamespace) {
  testsupport::runInPrivateNamespace("RunnerProcessesInner.*", 9);
}

// A copy of sleep under another name: a process that looks like a runner by its executable.
class Lookalike {
 public:
  Lookalike(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    fs::path exe = dir / name;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    shell::ChildSpec spec;
    spec.program = exe.string();
    spec.args = {"60"};
    auto c = shell::spawnChild(spec, {});
    if (c) child_ = std::move(*c);
  }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // Ends it and waits until it has been reaped.
  void end() {
    if (!child_) return;
    (void)child_->kill(SIGKILL);
    EXPECT_TRUE(testsupport::eventually([&] { return child_->exited(); }));
  }
  bool exited() const { return !child_ || child_->exited(); }
  ~Lookalike() { end(); }

 private:
  std::unique_ptr<shell::Child> child_;
};

struct Recorder {
  std::mutex mu;
  std::vector<Ms> sleeps;
  std::function<void(size_t)> onSleep;
  RunnerSleep fn() {
    return [this](Ms d) {
      size_t n;
      {
        std::lock_guard lock(mu);
        sleeps.push_back(d);
        n = sleeps.size();
      }
      if (onSleep) onSleep(n);
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return sleeps.size();
  }
};

// What the runner code runs with: a home in the test's folder and the system's programs.
base::Environment settingsIn(const testsupport::TempDir& tmp) {
  return {{"HOME", tmp.path() + "/home"}, {"PATH", "/usr/bin:/bin"}};
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RunnerProcessesInner, IsRunnerProcessByTheExactName) {
  VEMORA_INSIDE_PRIVATE_NAMESPACE();
  testsupport::TempDir tmp;
  Lookalike exact(fs::path(tmp.path()) / "a", "fh-runner");
  Lookalike capitals(fs::path(tmp.path()) / "b", "FH-RUNNER");
  Lookalike extension(fs::path(tmp.path()) / "c", "fh-runner.exe");
  EXPECT_TRUE(is_runner_process(exact.pid()));
  EXPECT_FALSE(is_runner_process(capitals.pid()));
  EXPECT_FALSE(is_runner_process(extension.pid()));
  EXPECT_EQ(other_runner_pids(list_processes(), ::getpid()), (std::vector<pid_t>{exact.pid()}));
}

TEST(RunnerProcessesInner, StopResidentEndsARealResident) {
  VEMORA_INSIDE_PRIVATE_NAMESPACE();
  testsupport::TempDir tmp;
  fs::path app = fs::path(tmp.path()) / "app";
  fs::path ws = app / "workspaces";
  fs::create_directories(ws);
  auto program = resolve_runner_program();
  ASSERT_TRUE(program) << program.error().message();
  shell::ChildSpec spec;
  spec.program = program->string();
  spec.env = std::vector<std::string>{
      "HOME=" + tmp.path() + "/home",           "TERMINAL_ADDR=127.0.0.1:0",
      "TERMINAL_TOKEN=" + std::string(40, 'r'), "RUNNER_PID_FILE=" + (app / "runner.pid").string(),
      "WORKSPACES_DIR=" + ws.string(),          "PATH=/usr/bin:/bin"};
  auto resident = shell::spawnChild(spec, {});
  ASSERT_TRUE(resident);
  ASSERT_TRUE(testsupport::eventually([&] { return read_runner_pid_file(ws).has_value(); }));
  EXPECT_EQ(read_runner_pid_file(ws), (*resident)->pid());

  ::testing::internal::CaptureStderr();
  stop_resident_runner(RunnerHost(), ws, "tok");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");  // found by its pid file
  EXPECT_TRUE(testsupport::eventually([&] { return (*resident)->exited(); }));
  EXPECT_FALSE(fs::exists(app / "runner.pid"));
}

TEST(RunnerProcessesInner, StopResidentByHealthScanOrNotAtAll) {
  VEMORA_INSIDE_PRIVATE_NAMESPACE();
  testsupport::TempDir tmp;
  fs::path ws = fs::path(tmp.path()) / "app" / "workspaces";
  fs::path pidFile = ws.parent_path() / "runner.pid";
  fs::create_directories(ws);
  const std::string foundByHealth =
      "runner: the resident was found by Health, not by its pid file\n";
  const std::string foundByScan = "runner: the resident was found by Scan, not by its pid file\n";
  const std::string several =
      "runner: several live fh-runner processes — refusing to guess which to stop\n";

  struct Case {
    const char* name;
    int lookalikes;
    std::string healthPid;  // the pid member's JSON; "self" for the first lookalike's pid
    std::string want;
    bool ended;
    bool pidFileStays;
  };
  const Case cases[] = {
      {"health pid 1", 0, "1", "", false, false},
      {"health pid 2147483648", 0, "2147483648", "", false, false},
      {"health pid 1.5", 0, "1.5", "", false, false},
      {"health pid of a runner", 1, "self", foundByHealth, true, false},
      {"one found by the scan", 1, "", foundByScan, true, false},
      {"two: refused", 2, "", several, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Lookalike>> procs;
    for (int i = 0; i < c.lookalikes; ++i) {
      procs.push_back(
          std::make_unique<Lookalike>(fs::path(tmp.path()) / std::to_string(i), "fh-runner"));
    }
    std::optional<testsupport::FakeRunner> fake;
    if (!c.healthPid.empty()) {
      fake.emplace(std::string(kRunnerAddress));
      ASSERT_TRUE(fake->ok()) << fake->error();
      std::string pid = c.healthPid == "self" ? std::to_string(procs[0]->pid()) : c.healthPid;
      fake->health(R"({"ok":true,"pid":)" + pid + "}");
    }
    std::ofstream(pidFile) << ::getpid() << "\n";  // names a process that is no runner
    ::testing::internal::CaptureStderr();
    stop_resident_runner(RunnerHost(), ws, "tok");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want);
    if (!procs.empty()) {
      if (c.ended) {
        EXPECT_TRUE(testsupport::eventually([&] { return procs[0]->exited(); }));
      } else {
        EXPECT_FALSE(procs[0]->exited());
      }
    }
    EXPECT_EQ(fs::exists(pidFile), c.pidFileStays);
  }
}

TEST(RunnerProcessesInner, RefusedIdleResidentIsStoppedAndReplaced) {
  VEMORA_INSIDE_PRIVATE_NAMESPACE();
  testsupport::TempDir tmp;
  const base::Environment settings = settingsIn(tmp);
  fs::path ws = fs::path(tmp.path()) / "app" / "workspaces";
  auto fake = std::make_unique<testsupport::FakeRunner>(std::string(kRunnerAddress));
  ASSERT_TRUE(fake->ok()) << fake->error();
  Lookalike resident(fs::path(tmp.path()) / "old", "fh-runner");
  fake->health(R"({"ok":true,"build":"0.7.80","busy":0,"liveShells":0,"pid":)" +
               std::to_string(resident.pid()) + "}");
  fake->always("/runner/upgrade", {501, R"({"error":"no_upgrade"})"});
  // The old runner's stop frees the port, as a real one's would.
  std::thread freer([&] {
    EXPECT_TRUE(testsupport::eventually([&] { return resident.exited(); }));
    fake->stop();
  });
  shell::HeadlessApp app(shell::Builder{}, shell::AppConfig{});
  ::testing::internal::CaptureStderr();
  auto settled = settle_runner_at_start(app, settings, RunnerHost(), "tok" + std::string(40, 'x'),
                                        "http://127.0.0.1:9", ws, "0.7.84");
  freer.join();
  ASSERT_TRUE(std::holds_alternative<SettledRunner>(settled));
  auto child = std::move(std::get<SettledRunner>(settled).child);
  ASSERT_TRUE(child);
  EXPECT_TRUE(testsupport::eventually(
      [&] { return get_runner_health(RunnerHost(), "tok", kHealthLimit).has_value(); }));
  pid_t pid = child->pid();
  child.reset();
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(testsupport::eventually([&] { return ::kill(pid, 0) != 0; }));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("runner: resident is from an older build, cannot replace itself and says it "
                     "is idle — stopping it\nrunner: the resident was found by Health, not by "
                     "its pid file\n"),
            std::string::npos)
      << err;
}

TEST(RunnerProcessesInner, RestartBacksOffThenGivesUp) {
  VEMORA_INSIDE_PRIVATE_NAMESPACE();
  testsupport::TempDir tmp;
  const base::Environment settings = settingsIn(tmp);
  shell::HeadlessApp app(shell::Builder{}, shell::AppConfig{});
  Recorder rec;
  // An address the runner cannot listen on: every start dies at once.
  auto state = std::make_shared<RunnerState>("tok", "http://127.0.0.1:9",
                                             fs::path(tmp.path()) / "app" / "workspaces",
                                             RunnerHost("127.0.0.1:notaport", rec.fn()), settings);
  // A back-off ends only once the last start's child is in its slot, as the real pause ensures.
  rec.onSleep = [&](size_t) {
    EXPECT_TRUE(testsupport::eventually([&] {
      std::lock_guard lock(state->child_mu);
      return state->child != nullptr;
    }));
  };
  app.states().manage(state);
  ::testing::internal::CaptureStderr();
  auto first = start_runner(app, settings, state->host, state->token, state->workspaces_dir,
                            state->web_base, std::nullopt, 0);
  ASSERT_TRUE(first) << first.error();
  state->put_child(std::move(*first));
  const std::string giveUp =
      "runner: 8 starts in a row died with the port free — not starting more; tray → Restart "
      "runner\n";
  EXPECT_TRUE(testsupport::eventually([&] { return rec.count() >= 9; }, 120s));
  state->threads.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec.sleeps, (std::vector<Ms>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s}));
  EXPECT_EQ(occurrences(err, "runner died unexpectedly; restarting\n"), 8u) << err;
  EXPECT_TRUE(err.ends_with(giveUp)) << err;
  EXPECT_EQ(state->restart_streak.load(), 8u);
  EXPECT_EQ(state->generation.load(), 8u);
}

TEST(RunnerProcessesInner, WatchWaitsForASilentRunnerThenReplacesIt) {
  VEMORA_INSIDE_PRIVATE_NAMESPACE();
  testsupport::TempDir tmp;
  const base::Environment settings = settingsIn(tmp);
  fs::path app_dir = fs::path(tmp.path()) / "app";
  fs::path ws = app_dir / "workspaces";
  fs::create_directories(app_dir);
  std::ofstream(ws) << "a file where the folder belongs";  // the first replacements fail

  auto fake = std::make_unique<testsupport::FakeRunner>(std::string(kRunnerAddress));
  ASSERT_TRUE(fake->ok()) << fake->error();
  fake->health(R"({"ok":true,"build":"0.7.84"})");
  Lookalike resident(fs::path(tmp.path()) / "res", "fh-runner");
  std::ofstream(app_dir / "runner.pid") << resident.pid() << "\n";

  shell::HeadlessApp app(shell::Builder{}, shell::AppConfig{});
  Recorder rec;
  auto state =
      std::make_shared<RunnerState>(std::string(40, 'w'), "http://127.0.0.1:9", ws,
                                    RunnerHost(std::string(kRunnerAddress), rec.fn()), settings);
  std::atomic<bool> readyWhileSilent{false};
  rec.onSleep = [&](size_t n) {
    if (n == 2) fake->stop();  // answers no more; the process lives on
    if (n == 3) state->runner_ready = true;
    if (n == 4) readyWhileSilent = state->runner_ready.load();
    if (n == 8) resident.end();   // seven passes without an answer, now gone
    if (n == 10) fs::remove(ws);  // the third replacement can start
  };
  app.states().manage(state);
  ::testing::internal::CaptureStderr();
  spawn_adopted_runner_watch(app, state, 0);
  ASSERT_TRUE(testsupport::eventually([&] {
    std::lock_guard lock(state->child_mu);
    return state->child != nullptr;
  }));
  state->threads.join();  // the watch ends with the successful replacement
  EXPECT_TRUE(testsupport::eventually(
      [&] { return get_runner_health(state->host, state->token, kHealthLimit).has_value(); }));
  stop_runner(*state);
  state->threads.join();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(rec.sleeps, std::vector<Ms>(10, 2s));
  EXPECT_FALSE(readyWhileSilent.load());
  EXPECT_EQ(occurrences(err,
                        "runner: the resident is alive but silent — waiting, not killing (its "
                        "shells hold live work)\n"),
            1u)
      << err;
  EXPECT_EQ(occurrences(err, "adopted runner is gone; starting our own\n"), 3u) << err;
  EXPECT_EQ(occurrences(err, "runner restart failed: Create workspaces: "), 2u) << err;
  size_t silent = err.find("alive but silent");
  size_t gone = err.find("adopted runner is gone");
  EXPECT_LT(silent, gone);
  EXPECT_EQ(state->generation.load(), 4u);  // three replacements, then the stop
}

// The code reaches the runner in its environment only: not on its command line, and not in the
// environment of what it starts.
TEST(RunnerProcessesInner, PairingRestartsTheRunnerAsANodeWithTheCode) {
  VEMORA_INSIDE_PRIVATE_NAMESPACE();
  testsupport::TempDir tmp;
  const base::Environment settings = settingsIn(tmp);
  fs::path ws = fs::path(tmp.path()) / "app" / "workspaces";
  shell::HeadlessApp app(shell::Builder{}, shell::AppConfig{});
  Recorder rec;
  const std::string token = std::string(40, 'p');
  auto state = std::make_shared<RunnerState>(
      token, "http://127.0.0.1:9", ws, RunnerHost(std::string(kRunnerAddress), rec.fn()), settings);
  app.states().manage(state);
  auto first =
      start_runner(app, settings, state->host, token, ws, state->web_base, std::nullopt, 0);
  ASSERT_TRUE(first) << first.error();
  pid_t oldPid = (*first)->pid();
  state->put_child(std::move(*first));
  ASSERT_TRUE(testsupport::eventually(
      [&] { return get_runner_health(state->host, token, kHealthLimit).has_value(); }));

  const std::string code = std::string(64, 'c') + "." + std::string(40, 'S');
  auto paired = pair_computer(code, app, *state);  // this build refuses to replace itself
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(state->generation.load(), 1u);
  EXPECT_FALSE(state->pair_code);
  pid_t pid;
  {
    std::lock_guard lock(state->child_mu);
    ASSERT_TRUE(state->child);
    pid = state->child->pid();
  }
  EXPECT_NE(pid, oldPid);
  EXPECT_TRUE(testsupport::eventually([&] { return ::kill(oldPid, 0) != 0; }));
  // Until the new runner has finished starting its program, /proc shows no command line yet; once
  // it answers it has, as the old one is gone.
  ASSERT_TRUE(testsupport::eventually(
      [&] { return get_runner_health(state->host, token, kHealthLimit).has_value(); }));

  std::string cmdline =
      base::fs::readFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  std::vector<std::string> args;
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(args.size(), 4u) << cmdline;
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"node", "--control", "http://127.0.0.1:9"}));
  EXPECT_EQ(cmdline.find(code), std::string::npos);
  std::string environ =
      base::fs::readFile("/proc/" + std::to_string(pid) + "/environ").value_or("");
  EXPECT_NE(environ.find(std::string("VEMORA_PAIR_CODE=") + code + '\0'), std::string::npos);

  // Node mode serves the same local API; a command run there sees no code.
  fs::create_directories(ws / "proj");
  base::http::Client client;
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = state->host.base_url() + "/workspaces/proj/exec";
  req.headers.add("Authorization", "Bearer " + token);
  req.headers.add("Content-Type", "application/json");
  req.body = R"({"cmd":"env"})";
  auto shellEnv = client.send(base::Context::background(), req);
  ASSERT_TRUE(shellEnv);
  EXPECT_EQ(shellEnv->status, 200) << shellEnv->body;
  EXPECT_NE(shellEnv->body.find("WORKSPACES_DIR="), std::string::npos) << shellEnv->body;
  EXPECT_EQ(shellEnv->body.find("VEMORA_PAIR_CODE"), std::string::npos) << shellEnv->body;
  EXPECT_EQ(shellEnv->body.find(code), std::string::npos);
  EXPECT_EQ(shellEnv->body.find(token), std::string::npos);

  stop_runner(*state);
  EXPECT_TRUE(testsupport::eventually([&] { return ::kill(pid, 0) != 0; }));
  state->threads.join();
  EXPECT_TRUE(rec.sleeps.empty() || rec.sleeps == std::vector<Ms>{2s});
}

// Pairing and a restart may ask for a new runner at the same moment: they take turns, and the
// runner the first one started is ended by the second, not left running beside it.
TEST(RunnerProcessesInner, TwoReplacementsAtOnceLeaveOneRunner) {
  VEMORA_INSIDE_PRIVATE_NAMESPACE();
  testsupport::TempDir tmp;
  const base::Environment settings = settingsIn(tmp);
  fs::path ws = fs::path(tmp.path()) / "app" / "workspaces";
  shell::HeadlessApp app(shell::Builder{}, shell::AppConfig{});
  Recorder rec;
  const std::string token = std::string(40, 'r');
  auto state = std::make_shared<RunnerState>(
      token, "http://127.0.0.1:9", ws, RunnerHost(std::string(kRunnerAddress), rec.fn()), settings);
  app.states().manage(state);
  auto first =
      start_runner(app, settings, state->host, token, ws, state->web_base, std::nullopt, 0);
  ASSERT_TRUE(first) << first.error();
  pid_t oldPid = (*first)->pid();
  state->put_child(std::move(*first));
  ASSERT_TRUE(testsupport::eventually(
      [&] { return get_runner_health(state->host, token, kHealthLimit).has_value(); }, 60s));

  std::vector<std::expected<void, std::string>> results(2);
  {
    std::vector<std::jthread> both;
    for (auto& r : results) both.emplace_back([&] { r = replace_runner(app, *state); });
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(state->generation.load(), 2u);
  pid_t pid;
  {
    std::lock_guard lock(state->child_mu);
    ASSERT_TRUE(state->child);
    pid = state->child->pid();
  }
  EXPECT_NE(pid, oldPid);
  // Ended runners are reaped by their readers; until then they still show in the process list.
  EXPECT_TRUE(testsupport::eventually(
      [&] { return other_runner_pids(list_processes(), ::getpid()) == std::vector<pid_t>{pid}; },
      30s))
      << "runners alive: " << other_runner_pids(list_processes(), ::getpid()).size();
  EXPECT_TRUE(testsupport::eventually(
      [&] { return get_runner_health(state->host, token, kHealthLimit).has_value(); }, 60s));

  stop_runner(*state);
  EXPECT_TRUE(testsupport::eventually([&] { return ::kill(pid, 0) != 0; }));
  state->threads.join();
}

// A new child in the state ends the one it replaces.
TEST(RunnerProcessesInner, PutChildEndsTheChildItReplaces) {
  VEMORA_INSIDE_PRIVATE_NAMESPACE();
  testsupport::TempDir tmp;
  RunnerState state("tok", "http://127.0.0.1:9", fs::path(tmp.path()) / "workspaces");
  shell::ChildSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"60"};
  auto a = shell::spawnChild(spec, {});
  auto b = shell::spawnChild(spec, {});
  ASSERT_TRUE(a && b);
  pid_t first = (*a)->pid();
  state.put_child(std::move(*a));
  state.put_child(std::move(*b));
  EXPECT_TRUE(testsupport::eventually([&] { return ::kill(first, 0) != 0; }));
  auto last = state.take_child();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->exited());
  (void)last->kill(SIGKILL);
  EXPECT_TRUE(last->waitExited(10s));
}

}  // namespace
}  // namespace desktop::runner_link
