#include "runner/internal/review/review_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "runner/internal/gitops/git_sandbox_test.h"
#include "runner/internal/review/review.h"
#include "runner/internal/workspace/script_run.h"
#include "tests/support/eventually.h"

namespace runner::review {

using runner::workspace::Runnable;
using runner::workspace::ScriptRuns;

namespace {

using Names = std::vector<std::string>;

Runnable rn(std::string name, std::string cmd, std::string cwd = "") {
  return Runnable{std::move(name), std::move(cmd), std::move(cwd), "npm"};
}

Names namesOf(const std::vector<HarnessPick>& picks) {
  Names out;
  for (const auto& p : picks) out.push_back(p.cwd.empty() ? p.name : p.cwd + "|" + p.name);
  return out;
}

TEST(ReviewPlan, CheckOfTable) {
  struct Case {
    const char* name;
    const char* cmd;
    int rank;  // 0: not a check
    const char* kind;
  } cases[] = {
      {"typecheck", "npm run typecheck", 1, "types"},
      {"TSC", "npm run TSC", 1, "types"},
      {"go vet", "go vet ./...", 1, "vet"},
      {"lint", "npm run lint", 2, "lint"},
      {"  ruff  ", "ruff check", 2, "lint"},
      {"test", "npm run test", 3, "tests"},
      {"go test", "go test ./...", 3, "tests"},
      {"make test", "make test", 3, "tests"},
      {"build", "npm run build", 4, "build"},
      {"ci", "make vet", 1, "vet"},  // the command speaks when the name does not
      {"release-test", "npm run release-test", 0, ""},
      {"shipit", "npm run shipit", 0, ""},
      {"check", "npm run check --prod", 0, ""},
      {"dev", "vite", 0, ""},
      {"testing", "npm run testing", 0, ""},
  };
  for (const auto& c : cases) {
    auto got = checkOf(c.name, c.cmd);
    if (c.rank == 0) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->rank, c.rank) << c.name;
    EXPECT_EQ(got->kind, c.kind) << c.name;
  }
}

TEST(ReviewPlan, OwnerOfTakesTheLongestFolder) {
  std::vector<std::string> modules = {"", "web", "web/admin/"};
  EXPECT_EQ(ownerOf("web/admin/x.ts", modules), "web/admin/");
  EXPECT_EQ(ownerOf("web/app.ts", modules), "web");
  EXPECT_EQ(ownerOf("web", modules), "web");
  EXPECT_EQ(ownerOf("webx/a.ts", modules), "");
  EXPECT_EQ(ownerOf("README.md", modules), "");
}

TEST(ReviewPlan, PlanTable) {
  std::vector<Runnable> seven = {
      rn("lint", "npm run lint"),
      rn("test", "npm run test"),
      rn("build", "npm run build"),
      rn("typecheck", "npm run typecheck"),
      rn("api: vet", "go vet ./...", "api"),
      rn("api: go test", "go test ./...", "api"),
      rn("web: types", " tsc ", "web"),
  };
  struct Case {
    const char* what;
    Names changed;
    std::vector<Runnable> runnables;
    bool full;
    int limit;
    Names run;
    Names leftOver;
    Names uncovered;
  } cases[] = {
      {"the shorter command of a kind wins",
       {"main.go"},
       {rn("test", "npm run test"), {"go test", "go test ./...", "", "go"}},
       false,
       6,
       {"test"},
       {},
       {}},
      {"a watching script is no check: the root is uncovered",
       {"index.ts"},
       {rn("dev", "vite --watch")},
       false,
       6,
       {},
       {},
       {"(repo root)"}},
      {"release-test is left out",
       {"index.ts"},
       {rn("release-test", "npm run release-test"), rn("lint", "npm run lint")},
       false,
       6,
       {"lint"},
       {},
       {}},
      {"files in a folder without runnables count for a root without any",
       {"docs/a.md"},
       {rn("web: test", "npm run test", "web")},
       false,
       6,
       {},
       {},
       {}},
      {"a module without a check is uncovered by its folder",
       {"web/a.ts"},
       {rn("web: dev", "vite", "web")},
       false,
       6,
       {},
       {},
       {"web"}},
      {"no changed files, nothing touched", {}, seven, false, 6, {}, {}, {}},
      {"seven picks, limit 6",
       {"a.ts", "api/x.go", "web/x.ts"},
       seven,
       false,
       6,
       {"typecheck", "api|api: vet", "web|web: types", "lint", "test", "api|api: go test"},
       {"build"},
       {}},
      {"the limit below 1 is 6",
       {"a.ts", "api/x.go", "web/x.ts"},
       seven,
       false,
       0,
       {"typecheck", "api|api: vet", "web|web: types", "lint", "test", "api|api: go test"},
       {"build"},
       {}},
      {"full touches every module",
       {},
       seven,
       true,
       10,
       {"typecheck", "api|api: vet", "web|web: types", "lint", "test", "api|api: go test", "build"},
       {},
       {}},
      {"full counts all modules before the limit",
       {"README.md"},
       seven,
       true,
       6,
       {"typecheck", "api|api: vet", "web|web: types", "lint", "test", "api|api: go test"},
       {"build"},
       {}},
      {"web against web/admin against webx",
       {"web/admin/x.ts", "webx/a.ts"},
       {rn("web: test", "npm run test", "web"), rn("web/admin: test", "npm run test", "web/admin"),
        rn("lint", "npm run lint")},
       false,
       6,
       {"lint", "web/admin|web/admin: test"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    HarnessPlan p = planHarness(c.changed, c.runnables, c.full, c.limit);
    EXPECT_EQ(namesOf(p.run), c.run) << c.what;
    EXPECT_EQ(namesOf(p.leftOver), c.leftOver) << c.what;
    EXPECT_EQ(p.uncovered, c.uncovered) << c.what;
  }
}

TEST(ReviewPlan, DirtyPaths) {
  EXPECT_EQ(dirtyPathsOf(" M a.txt\n D gone.txt\nD  staged-gone\n?? \"sp ace.txt\"\n"
                         "R  old.txt -> new.txt\nAM b\n??\n"),
            (Names{"a.txt", "sp ace.txt", "new.txt", "b"}));
}

TEST(ReviewCache, AgeAndSizeFollowTheClock) {
  using Clock = reviewCache::Clock;
  Clock::time_point now = Clock::now();
  reviewCache cache([&now] { return now; });
  Clock::time_point at = now;
  cache.put("k", 2, {"a", "b"}, at);
  now = at + std::chrono::hours(24);
  auto hit = cache.get("k");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->exitCode, 2);
  EXPECT_EQ(hit->lines, (Names{"a", "b"}));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(cache.get("k"));
  EXPECT_EQ(cache.size(), 0u);

  for (int i = 0; i < 257; ++i) cache.put("key" + std::to_string(i), 0, {}, now);
  EXPECT_EQ(cache.size(), 257u);
  cache.put("key257", 0, {}, now);  // more than 256 held: emptied first
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.get("key257"));
}

TEST(ReviewCache, KeyNamesFingerprintCommandAndFolder) {
  std::string k = cacheKey("fp", "make test", "web");
  EXPECT_EQ(k.size(), 64u);
  EXPECT_NE(k, cacheKey("fp", "make test", ""));
  EXPECT_NE(k, cacheKey("fp2", "make test", "web"));
  EXPECT_EQ(k, cacheKey("fp", "make test", "web"));
}

// ---- checks with real make ----

class ReviewChecks : public gitsandbox::GitSandbox {
 protected:
  void SetUp() override {
    GitSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto make = testsupport::findTool("make");
    VEMORA_NEED_TOOL(make, "make");
    write("p/web/Makefile",
          "test:\n\t@echo testing\n\t@echo ok\nred:\n\t@echo broken; exit 3\n"
          "long:\n\t@seq 1 50\nenv:\n\t@echo token=$$TERMINAL_TOKEN\nslow:\n\t@echo started; sleep "
          "20\nworld:\n\t@echo world=$$VEMORA_WORLD\n");
    ws_ = repo("p");
    svc_ = std::make_shared<ReviewService>(
        ReviewDeps{std::make_shared<reviews>(), cache_, scripts_, ""});
  }
  void TearDown() override {
    if (svc_) svc_->close();
    scripts_->stop();
    GitSandbox::TearDown();
  }
  HarnessOutcome check(const std::string& target, const std::string& cwd = "web") {
    return svc_->runCheck(base::Context::background(), ws_,
                          HarnessPick{target, "make " + target, cwd, 3});
  }

  std::shared_ptr<reviewCache> cache_ = std::make_shared<reviewCache>();
  std::shared_ptr<ScriptRuns> scripts_ = std::make_shared<ScriptRuns>();
  std::shared_ptr<ReviewService> svc_;
  std::string ws_;
};

TEST_F(ReviewChecks, GreenRedAndTail) {
  auto ok = check("test");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_FALSE(ok.cached);
  EXPECT_EQ(ok.tail, "testing\nok");
  EXPECT_EQ(ok.cwd, "web");
  auto runs = scripts_->list();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].name, "review: test");
  EXPECT_EQ(runs[0].cwd, "web");
  EXPECT_EQ(runs[0].status, "succeeded");

  auto red = check("red");
  EXPECT_FALSE(red.ok);
  EXPECT_NE(red.exitCode, 0);
  EXPECT_NE(red.tail.find("broken"), std::string::npos);

  auto lng = check("long");
  std::string want;
  for (int i = 11; i <= 50; ++i) want += (i > 11 ? "\n" : "") + std::to_string(i);
  EXPECT_EQ(lng.tail, want);
}

TEST_F(ReviewChecks, AChecksEnvironmentComesThroughTheWorldSeam) {
  std::vector<std::string> folders;
  ReviewDeps deps{std::make_shared<reviews>(), cache_, scripts_, ""};
  deps.worldEnv = [&folders](const std::string& folder, std::vector<std::string> env) {
    folders.push_back(folder);
    EXPECT_TRUE(env.empty());
    return std::vector<std::string>{"PATH=/usr/bin:/bin", "VEMORA_WORLD=w1"};
  };
  svc_ = std::make_shared<ReviewService>(std::move(deps));
  auto out = check("world");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.tail, "world=w1");
  EXPECT_EQ(folders, std::vector<std::string>{ws_});
}

TEST_F(ReviewChecks, ASecondRunIsCachedUntilTheFolderChanges) {
  ASSERT_TRUE(check("test").ok);
  auto again = check("test");
  EXPECT_TRUE(again.cached);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.tail, "testing\nok");
  EXPECT_EQ(scripts_->list().size(), 1u);

  // A red outcome is cached too, under its own command.
  EXPECT_FALSE(check("red").cached);
  auto red = check("red");
  EXPECT_TRUE(red.cached);
  EXPECT_FALSE(red.ok);
  EXPECT_EQ(scripts_->list().size(), 2u);

  write("p/web/new.txt", "fresh\n");  // untracked
  EXPECT_FALSE(check("test").cached);
  EXPECT_EQ(scripts_->list().size(), 3u);
  // A change outside the folder leaves its fingerprint alone.
  write("p/elsewhere.txt", "x\n");
  EXPECT_TRUE(check("test").cached);
}

TEST_F(ReviewChecks, AChecksEnvironmentHoldsNoRunnerCredential) {
  env_.set("TERMINAL_TOKEN", "runner-secret");
  EXPECT_EQ(check("env").tail, "token=");
}

TEST_F(ReviewChecks, ARefusedFolderRunsNothing) {
  auto out = check("test", ".git");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.exitCode, -1);
  EXPECT_EQ(out.tail, "paths under .git/ are off limits");
  EXPECT_TRUE(scripts_->list().empty());
}

TEST_F(ReviewChecks, ACancelMidWaitGivesMinusOneAndCachesNothing) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  HarnessOutcome out;
  std::thread t([&, ctx = ctx] {
    out = svc_->runCheck(ctx, ws_, HarnessPick{"slow", "make slow", "web", 3});
  });
  ASSERT_TRUE(testsupport::eventually([&] {
    auto runs = scripts_->list();
    return !runs.empty() && runs[0].lines > 0;
  }));
  cancel();
  t.join();
  EXPECT_EQ(out.exitCode, -1);
  EXPECT_FALSE(out.ok);
  EXPECT_FALSE(out.cached);
  EXPECT_EQ(out.tail, "started");
  EXPECT_EQ(cache_->size(), 0u);
  EXPECT_EQ(scripts_->list()[0].status, "running");  // the script run is not the review's
}

}  // namespace
}  // namespace runner::review
