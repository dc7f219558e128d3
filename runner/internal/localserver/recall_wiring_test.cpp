// The search index's start-up pieces: the workspace roots, the embedder's look-up, the index's
// sources and folder, and the refresh kicker on a clock the test moves.

#include "runner/internal/localserver/recall_wiring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/fs.h"
#include "tests/support/control/control.h"
#include "tests/support/tempdir.h"

namespace runner::localserver {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

void putText(const std::string& path, std::string_view data, mode_t mode = 0644) {
  ASSERT_TRUE(base::fs::makeDirAll(path.substr(0, path.rfind('/'))));
  ASSERT_TRUE(base::fs::writeFileAtomic(path, data, mode));
}

TEST(WorkspaceRoots, FoldersAndLinksToThemButNotTheRunnersOwn) {
  TempDir t, elsewhere;
  std::string root = t / "ws";
  ASSERT_TRUE(base::fs::makeDirAll(root + "/b-repo/.git"));
  ASSERT_TRUE(base::fs::makeDirAll(root + "/c-folder"));
  ASSERT_TRUE(base::fs::makeDirAll(root + "/.vemora"));
  // What a failed agent run leaves behind: a linked worktree of b-repo.
  putText(root + "/.worktrees/b-repo/run-1/.git", "gitdir: " + root + "/b-repo/.git/worktrees/x\n");
  putText(root + "/.worktrees/b-repo/run-1/main.go", "package main\n");
  putText(root + "/e-file", "x");
  ASSERT_TRUE(base::fs::makeDirAll(elsewhere / ".git"));
  ASSERT_TRUE(base::fs::symlink(elsewhere.path(), root + "/a-link"));
  ASSERT_TRUE(base::fs::symlink(t / "gone", root + "/d-broken"));
  ASSERT_TRUE(base::fs::makeDirAll(root + "/.runs"));
  EXPECT_EQ(workspaceRoots(root),
            (std::vector<std::string>{root + "/.vemora", *base::fs::realPath(elsewhere.path()),
                                      root + "/b-repo", root + "/c-folder"}));
  EXPECT_TRUE(workspaceRoots(t / "missing").empty());
}

TEST(EmbedderProgram, SettingThenBesideTheRunnerThenPath) {
  TempDir exe, path;
  putText(path / "vem-embed", "#!/bin/sh\n", 0755);
  EXPECT_EQ(embedderProgram("/opt/x/embed", exe.path(), path.path()), "/opt/x/embed");
  EXPECT_EQ(embedderProgram("", exe.path(), path.path()), path / "vem-embed");
  putText(exe / "vem-embed", "#!/bin/sh\n", 0755);
  EXPECT_EQ(embedderProgram("", exe.path(), path.path()), exe / "vem-embed");
  TempDir empty;
  EXPECT_EQ(embedderProgram("", empty.path(), empty.path()), "");
}

struct BuildRecall : ::testing::Test {
  TempDir t;
  std::map<std::string, std::string> vars;
  std::unique_ptr<fernhold::Service> svc = fernhold::New("test");
  // The settings as the entry would hand them: `vars`, read when asked.
  Settings settings() const {
    return Settings(*svc, [this](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    });
  }

  void SetUp() override {
    for (const char* v :
         {"RECALL_DIR", "RECALL_DOCS_DIR", "RECALL_CLOUD_URL", "RECALL_CLOUD_TOKEN"}) {
      vars.erase(v);
    }
    vars["RECALL_EMBED_BIN"] = "/nonexistent/vem-embed";
    vars["HOME"] = t / "home";
  }
};

TEST_F(BuildRecall, NoFolderWithoutHomeOrSetting) {
  vars.erase("HOME");
  EXPECT_EQ(buildRecall(settings(), homeDir(settings()), t / "ws", t / "media", nullptr), nullptr);
  vars["RECALL_DIR"] = t / "index";
  EXPECT_NE(buildRecall(settings(), homeDir(settings()), t / "ws", t / "media", nullptr), nullptr);
}

TEST_F(BuildRecall, IndexesTheWorkspacesAndSavesUnderHome) {
  ASSERT_TRUE(base::fs::makeDirAll(t / "ws/app/.git"));
  putText(t / "ws/app/readme.txt", "moscow office notes");
  // The worktree of an agent run beside the workspace is the runner's, not a second copy to find.
  putText(t / "ws/.worktrees/app/run-1/.git", "gitdir: " + (t / "ws/app/.git/worktrees/run-1"));
  putText(t / "ws/.worktrees/app/run-1/readme.txt", "moscow office notes");
  putText(t / "docs/guide.md", "the guide");
  vars["RECALL_DOCS_DIR"] = t / "docs";
  vars["RECALL_CLOUD_URL"] = "http://127.0.0.1:1/";  // no token: no cloud source
  vars.erase("RECALL_EMBED_BIN");
  vars["PATH"] = t / "nobin";
  auto index =
      buildRecall(settings(), homeDir(settings()), t / "ws", t / "ws/.vemora/media", nullptr);
  ASSERT_NE(index, nullptr);
  ASSERT_TRUE(index->Reindex(base::Context::background()));
  EXPECT_EQ(index->Status().Docs, 2);
  EXPECT_TRUE(base::fs::stat(t / "home/.fh/recall/manifest.json"));
  // The same roots are worked out again at the next pass.
  ASSERT_TRUE(base::fs::makeDirAll(t / "ws/second/.git"));
  putText(t / "ws/second/b.txt", "more text");
  ASSERT_TRUE(index->Reindex(base::Context::background()));
  EXPECT_EQ(index->Status().Docs, 3);
  auto found = index->Recall(base::Context::background(), "Москва", 5);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->Chunks.size(), 1u);
  EXPECT_EQ(found->Chunks[0].Ref, "readme.txt");
}

// A clock that moves only when the test says so. The kicker's waits register here, so `advance`
// wakes them without a lost wake-up, and `settle` tells when the kicker is asleep with nothing to
// do but wait for time or a kick.
class TestClock final : public KickClock {
 public:
  TimePoint now() const override {
    std::lock_guard lk(m_);
    return t_;
  }
  void wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint until,
            const std::function<bool()>& wake) override {
    {
      std::lock_guard g(m_);
      mu_ = lk.mutex();
      cv_ = &cv;
      wake_ = wake;
      until_ = until;
      waiting_ = true;
    }
    while (!wake() && now() < until) cv.wait(lk);
    std::lock_guard g(m_);
    waiting_ = false;
  }
  void advance(std::chrono::milliseconds d) {
    settle();
    std::unique_lock kl(*kickerMutex());
    {
      std::lock_guard g(m_);
      t_ += d;
    }
    cv_->notify_all();
    kl.unlock();
    settle();
  }
  // Waits until the kicker sleeps with no kick and no due time.
  void settle() {
    for (;;) {
      if (std::mutex* km = kickerMutex()) {
        std::unique_lock kl(*km);
        std::lock_guard g(m_);
        if (waiting_ && t_ < until_ && !wake_()) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  TimePoint start() const { return start_; }

 private:
  std::mutex* kickerMutex() {
    std::lock_guard g(m_);
    return mu_;
  }

  mutable std::mutex m_;
  const TimePoint start_ = TimePoint{} + std::chrono::hours(1000);
  TimePoint t_ = start_;
  std::mutex* mu_ = nullptr;
  std::condition_variable* cv_ = nullptr;
  std::function<bool()> wake_;
  TimePoint until_{};
  bool waiting_ = false;
};

struct Kicker : ::testing::Test {
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::mutex mu;
  std::vector<std::chrono::milliseconds> refreshes;  // since the clock's start
  int failures = 0;                                  // refreshes that fail first

  std::unique_ptr<RecallKicker> make(const base::Context& ctx,
                                     fernhold::LineLogger log = fernhold::LineLogger()) {
    auto k = std::make_unique<RecallKicker>(
        ctx,
        [this](const base::Context&) -> base::Status {
          std::lock_guard lk(mu);
          refreshes.push_back(
              std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - clock->start()));
          if (failures > 0) {
            --failures;
            return base::fail(base::Error("index folder is read-only"));
          }
          return base::Status{};
        },
        std::move(log), clock);
    clock->settle();
    return k;
  }
  std::vector<std::chrono::milliseconds> seen() {
    std::lock_guard lk(mu);
    return refreshes;
  }
};

TEST_F(Kicker, ABurstGivesOneRefreshAfterItsLastKick) {
  auto k = make(base::Context::background());
  for (int i = 0; i < 10; ++i) {
    if (i > 0) clock->advance(500ms);
    k->kick();
    clock->settle();
  }
  clock->advance(19'900ms);
  EXPECT_TRUE(seen().empty());
  clock->advance(100ms);
  EXPECT_EQ(seen(), std::vector<std::chrono::milliseconds>{24'500ms});

  // A kick 30 s after that refresh began: the wait ends at 50 s, the refresh at 60 s.
  clock->advance(30s);
  k->kick();
  clock->settle();
  clock->advance(20s);
  EXPECT_EQ(seen().size(), 1u);
  clock->advance(10s);
  EXPECT_EQ(seen(), (std::vector<std::chrono::milliseconds>{24'500ms, 84'500ms}));
}

TEST_F(Kicker, RefreshesEveryFifteenMinutesWithoutKicks) {
  auto k = make(base::Context::background());
  clock->advance(15min);
  clock->advance(15min);
  EXPECT_EQ(seen(), (std::vector<std::chrono::milliseconds>{15min, 30min}));
}

TEST_F(Kicker, TheGapSleepEndsWithTheRunContext) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto k = make(ctx);
  k->kick();
  clock->settle();
  clock->advance(20s);
  k->kick();
  clock->settle();
  clock->advance(20s);  // the second refresh now waits for its 60 s
  ASSERT_EQ(seen().size(), 1u);
  cancel();
  k.reset();  // returns: the sleep ended with the context, though the clock stands still
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(Kicker, AFailedRefreshIsLoggedAndTheKickerGoesOn) {
  TempDir t;
  std::string logPath = t / "log";
  base::UniqueFd fd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  failures = 1;
  auto k = make(base::Context::background(), fernhold::LineLogger(fernhold::Logger(fd.get())));
  k->kick();
  clock->settle();
  clock->advance(20s);
  ASSERT_EQ(seen().size(), 1u);
  k->kick();
  clock->settle();
  clock->advance(60s);
  EXPECT_EQ(seen(), (std::vector<std::chrono::milliseconds>{20s, 80s}));
  k.reset();
  fd.reset();
  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(R"(msg="recall: refresh failed: index folder is read-only")"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().find("refresh failed", text.str().find("refresh failed") + 1),
            std::string::npos);
}

TEST(RecallCloud, NeedsBothSettingsAndLosesOneTrailingSlash) {
  TempDir t;
  testsupport::ControlService control;
  control.setRecallSource(
      base::json::parse(R"([{"id":"n1","kind":"note","title":"Plan","text":"ship it","at":1}])")
          .value());
  ASSERT_TRUE(base::fs::makeDirAll(t / "ws"));
  ASSERT_TRUE(base::fs::makeDirAll(t / "media"));
  auto svc = fernhold::New("test");
  int runs = 0;
  auto indexWith = [&](std::map<std::string, std::string> vars) {
    vars["RECALL_DIR"] = t / ("index-" + std::to_string(++runs));
    vars["PATH"] = t / "nobin";
    Settings settings(*svc, [vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    });
    auto index = buildRecall(settings, Home(base::fail(base::Error("no home"))), t / "ws",
                             t / "media", nullptr);
    EXPECT_NE(index, nullptr);
    (void)index->Reindex(base::Context::background());
    return index->Status().Docs;
  };
  EXPECT_EQ(indexWith({{"RECALL_CLOUD_URL", control.url()}}), 0);
  EXPECT_EQ(indexWith({{"RECALL_CLOUD_TOKEN", "tok"}}), 0);
  EXPECT_TRUE(control.calls().empty());

  // One trailing "/" goes: the feed is reached at its own path.
  EXPECT_EQ(indexWith({{"RECALL_CLOUD_URL", control.url() + "/"}, {"RECALL_CLOUD_TOKEN", "tok"}}),
            1);
  auto calls = control.callsTo("/api/ctx/recall-source");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers.get("Authorization"), "Bearer tok");
  // Only one: of two, the other stays in the path.
  indexWith({{"RECALL_CLOUD_URL", control.url() + "//"}, {"RECALL_CLOUD_TOKEN", "tok"}});
  calls = control.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].path, "//api/ctx/recall-source");
}

TEST_F(Kicker, KickOfReachesItAndIsSafeOnceItIsGone) {
  std::shared_ptr<RecallKicker> k = make(base::Context::background());
  auto kick = kickOf(k);
  kick();
  clock->settle();
  clock->advance(20s);
  EXPECT_EQ(seen(), std::vector<std::chrono::milliseconds>{20s});
  std::weak_ptr<RecallKicker> weak = k;
  k.reset();
  EXPECT_TRUE(weak.expired()) << "the kick keeps the kicker alive";
  kick();
  EXPECT_EQ(seen().size(), 1u);
}

}  // namespace
}  // namespace runner::localserver
