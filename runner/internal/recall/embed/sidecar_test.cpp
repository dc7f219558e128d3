#include "runner/internal/recall/embed/sidecar.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/fake_tools.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::recall::embed {
namespace {

using namespace std::chrono_literals;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::unique_ptr<Sidecar> fake(base::Duration limit = kReplyLimit) {
  return std::make_unique<Sidecar>(testsupport::fakeTool("vem-embed"), "multilingual-e5-small-q8_0",
                                   384, limit);
}

double cosine(const Vector& a, const Vector& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return dot / std::sqrt(na * nb);
}

TEST(Sidecar, EmbedsBatchesWithOneChild) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv env;
  env.set("FAKE_EMBED_DIR", tmp.path()).unset("FAKE_EMBED_MODE");
  auto s = fake();
  EXPECT_TRUE(s->Ready());
  EXPECT_EQ(s->Model(), "multilingual-e5-small-q8_0");
  EXPECT_EQ(s->Dim(), 384);
  auto v = s->Embed(base::Context::background(), "passage",
                    {"red apples and pears", "red apples", "train timetable"});
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0].size(), 384u);
  EXPECT_GT(cosine((*v)[0], (*v)[1]), cosine((*v)[0], (*v)[2]));
  ASSERT_TRUE(s->Embed(base::Context::background(), "query", {"apples"}));
  EXPECT_EQ(s->starts(), 1);
  EXPECT_EQ(testsupport::readText(tmp / "requests"),
            "{\"kind\":\"passage\",\"texts\":[\"red apples and pears\",\"red apples\",\"train "
            "timetable\"]}\n{\"kind\":\"query\",\"texts\":[\"apples\"]}\n");
}

TEST(Sidecar, NoTextsStartNothing) {
  auto s = fake();
  auto v = s->Embed(base::Context::background(), "query", {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->empty());
  EXPECT_EQ(s->starts(), 0);
}

TEST(Sidecar, AFolderIsNoProgram) {
  testsupport::TempDir tmp;
  Sidecar s(tmp.path(), "m", 384);
  EXPECT_FALSE(s.Ready());
  auto v = s.Embed(base::Context::background(), "query", {"x"});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "embed sidecar not found at " + tmp.path());
  EXPECT_EQ(s.starts(), 0);
}

TEST(Sidecar, ReportedErrorBreaksItForGood) {
  testsupport::ScopedEnv env;
  env.set("FAKE_EMBED_MODE", "error");
  auto s = fake();
  const std::string want = "model multilingual-e5-small-q8_0 did not load";
  auto first = s->Embed(base::Context::background(), "passage", {"a b"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), want);
  EXPECT_FALSE(s->Ready());
  EXPECT_EQ(s->pid(), -1);
  auto second = s->Embed(base::Context::background(), "passage", {"a b"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), want);
  EXPECT_EQ(s->starts(), 1);
}

TEST(Sidecar, AnswersOfTheWrongShapeKeepTheChild) {
  struct Case {
    const char* mode;
    std::string error;
  };
  for (const Case& c : {Case{"dim768", "embed sidecar returned dim 768, expected 384"},
                        Case{"short", "embed sidecar returned 1 vectors for 2 texts"}}) {
    testsupport::ScopedEnv env;
    env.set("FAKE_EMBED_MODE", c.mode);
    auto s = fake();
    auto v = s->Embed(base::Context::background(), "passage", {"one", "two"});
    ASSERT_FALSE(v) << c.mode;
    EXPECT_EQ(v.error().message(), c.error);
    pid_t pid = s->pid();
    EXPECT_GT(pid, 0);
    auto again = s->Embed(base::Context::background(), "passage", {"one", "two"});
    ASSERT_FALSE(again);
    EXPECT_EQ(s->pid(), pid) << c.mode;
    EXPECT_EQ(s->starts(), 1);
  }
}

TEST(Sidecar, LastReplyWithoutNewlineStillCountsAndSilentExitCloses) {
  {
    testsupport::ScopedEnv env;
    env.set("FAKE_EMBED_MODE", "nonewline");
    auto s = fake();
    auto v = s->Embed(base::Context::background(), "query", {"hello"});
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->size(), 1u);
  }
  testsupport::ScopedEnv env;
  env.set("FAKE_EMBED_MODE", "exit");
  auto s = fake();
  auto v = s->Embed(base::Context::background(), "query", {"hello"});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "embed sidecar closed: EOF");
  EXPECT_EQ(s->pid(), -1);
  EXPECT_TRUE(s->Ready());
}

TEST(Sidecar, TimeOutKillsTheChildAndTheNextCallStartsAFreshOne) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv env;
  env.set("FAKE_EMBED_MODE", "sleep").set("FAKE_EMBED_DIR", tmp.path());
  // Short for the sleeping child, yet long enough for a fresh one to start on a busy machine.
  auto s = fake(5s);
  auto v = s->Embed(base::Context::background(), "query", {"hello"});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "embed sidecar timed out after 5s");
  EXPECT_EQ(s->pid(), -1);
  EXPECT_EQ(s->starts(), 1);
  // The child itself is gone, not only the record of it: left alone it would sleep for minutes.
  pid_t child = std::atoi(testsupport::readText(tmp / "pid").c_str());
  ASSERT_GT(child, 0) << "the child never took the request";
  EXPECT_TRUE(testsupport::eventually([&] { return !alive(child); }));
  env.unset("FAKE_EMBED_MODE");
  auto next = s->Embed(base::Context::background(), "query", {"hello"});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(s->starts(), 2);
  EXPECT_GT(s->pid(), 0);
}

TEST(Sidecar, ACallWaitingOnASilentChildHoldsUpNoOtherCall) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv env;
  env.set("FAKE_EMBED_MODE", "sleep").set("FAKE_EMBED_DIR", tmp.path());
  auto s = fake(3s);
  base::Result<std::vector<Vector>> stuck = base::fail(base::Error("not yet"));
  std::jthread caller([&] { stuck = s->Embed(base::Context::background(), "query", {"hello"}); });
  ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(tmp / "requests"); }));
  // The state answers while the exchange waits.
  EXPECT_GT(s->pid(), 0);
  EXPECT_EQ(s->starts(), 1);
  EXPECT_TRUE(s->Ready());
  // A second call waits for its turn only as long as its context lets it.
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 100ms);
  auto second = s->Embed(ctx, "query", {"again"});
  cancel();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "context deadline exceeded");
  caller.join();
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "embed sidecar timed out after 3s");
}

TEST(Sidecar, AChildThatReadsNothingFailsTheWriteAtTheLimit) {
  testsupport::ScopedEnv env;
  env.set("FAKE_EMBED_MODE", "deaf");
  auto s = fake(300ms);
  auto v = s->Embed(base::Context::background(), "passage", {std::string(2 << 20, 'x')});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(),
            "embed sidecar is gone: write stdin: the child took no input for 300ms");
  EXPECT_EQ(s->pid(), -1);
}

TEST(Sidecar, CancelledContextStopsTheChild) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv env;
  env.set("FAKE_EMBED_MODE", "sleep").set("FAKE_EMBED_DIR", tmp.path());
  auto s = fake();
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  // Cancels once the child holds the request, so the cancel meets a running child.
  std::jthread canceller([c = cancel, pidFile = tmp / "pid"] {
    for (auto end = std::chrono::steady_clock::now() + 60s;
         !std::filesystem::exists(pidFile) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
    c();
  });
  auto v = s->Embed(ctx, "query", {"hello"});
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is(base::kCanceled)) << v.error().message();
  EXPECT_EQ(s->pid(), -1);
  pid_t child = std::atoi(testsupport::readText(tmp / "pid").c_str());
  ASSERT_GT(child, 0) << "the child never took the request";
  EXPECT_FALSE(alive(child));
  EXPECT_EQ(testsupport::readText(tmp / "requests"),
            "{\"kind\":\"query\",\"texts\":[\"hello\"]}\n");
}

TEST(Sidecar, DestroyingItLeavesNoChild) {
  testsupport::ScopedEnv env;
  env.unset("FAKE_EMBED_MODE");
  pid_t pid = -1;
  {
    auto s = fake();
    ASSERT_TRUE(s->Embed(base::Context::background(), "query", {"hello"}));
    pid = s->pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(alive(pid));
  }
  EXPECT_FALSE(alive(pid));
}

TEST(Sidecar, ChildGetsTheCleanedEnvironment) {
  testsupport::TempDir tmp;
  std::string script = tmp / "env-embed";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "#!/bin/sh\nread -r _\nenv > \"$0.env\"\nprintf '{\"dim\":1,\"vectors\":[[1]]}\\n'\n", f);
    std::fclose(f);
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  testsupport::ScopedEnv env;
  env.set("VEMORA_M2M_TOKEN", "secret-token").set("TERMINAL_TOKEN", "t0k");
  Sidecar s(script, "m", 1);
  ASSERT_TRUE(s.Embed(base::Context::background(), "query", {"x"}));
  std::string seen = testsupport::readText(script + ".env");
  EXPECT_EQ(seen.find("secret-token"), std::string::npos);
  EXPECT_EQ(seen.find("t0k"), std::string::npos);
}

// A source of a fixed document list that returns everything as changed.
class ListSource : public Source {
 public:
  std::string ID() const override { return "files"; }
  base::Result<SourceDocs> Docs(const base::Context&,
                                const std::map<std::string, std::string>&) override {
    return SourceDocs{docs, {}};
  }
  std::vector<Doc> docs;
};

TEST(Sidecar, ServesTheIndexService) {
  auto source = std::make_shared<ListSource>();
  for (int i = 0; i < 40; ++i) {
    source->docs.push_back(Doc{"files", "/ws/n" + std::to_string(i) + ".md", "",
                               "note " + std::to_string(i) + " about trains", "", 0});
  }
  source->docs.push_back(Doc{"files", "/ws/trip.md", "", "Trip to Moscow in May", "", 0});
  struct Case {
    const char* mode;
    int embedded;
    std::string lastError;
  };
  for (const Case& c :
       {Case{"", 41, ""},
        Case{"short", 0, "embedder: embed sidecar returned 31 vectors for 32 texts"}}) {
    testsupport::ScopedEnv env;
    env.set("FAKE_EMBED_MODE", c.mode);
    Config cfg;
    cfg.Sources = {source};
    cfg.Embedder = fake();
    Service svc(cfg);
    ASSERT_TRUE(svc.Reindex(base::Context::background()));
    auto st = svc.Status();
    EXPECT_EQ(st.Embedded, c.embedded) << c.mode;
    EXPECT_EQ(st.LastError, c.lastError) << c.mode;
    EXPECT_EQ(st.VectorReady, c.embedded > 0) << c.mode;
    auto r = svc.Recall(base::Context::background(), "москва trip", 3);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->Chunks.empty()) << c.mode;
    EXPECT_EQ(r->Chunks[0].DocID, "/ws/trip.md") << c.mode;
    EXPECT_EQ(r->Vector, c.embedded > 0) << c.mode;
  }
}

}  // namespace
}  // namespace runner::recall::embed
