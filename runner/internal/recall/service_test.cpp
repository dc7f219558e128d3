#include "runner/internal/recall/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "runner/internal/recall/store/disk.h"
#include "tests/support/eventually.h"
#include "tests/support/tempdir.h"

namespace runner::recall {
namespace {

// A source over a fixed set of documents that honours `known` as the real ones do.
class FakeSource : public Source {
 public:
  explicit FakeSource(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  base::Result<SourceDocs> Docs(const base::Context&,
                                const std::map<std::string, std::string>& known) override {
    ++calls;
    if (!failure.empty()) return base::fail(base::Error(failure));
    SourceDocs out;
    for (auto d : docs) {
      auto it = known.find(id_ + ":" + d.ID);
      if (it != known.end() && it->second == Hash(d.Text)) {
        out.unchanged.push_back(d.ID);
      } else {
        d.Source = id_;
        out.changed.push_back(d);
      }
    }
    return out;
  }
  void add(std::string id, std::string text, std::string title = "") {
    Doc d;
    d.ID = std::move(id);
    d.Text = std::move(text);
    d.Title = std::move(title);
    docs.push_back(std::move(d));
  }

  std::vector<Doc> docs;
  std::string failure;
  int calls = 0;

 private:
  std::string id_;
};

// Vectors from the words of a text: one slot per hashed word, so shared words lie near.
class CountingEmbedder : public Embedder {
 public:
  int Dim() const override { return 8; }
  std::string Model() const override { return model; }
  bool Ready() const override { return true; }
  base::Result<std::vector<Vector>> Embed(const base::Context&, std::string_view kind,
                                          const std::vector<std::string>& texts) override {
    ++calls;
    if (kind == "passage") texts_ += static_cast<int>(texts.size());
    if (kind == "query" && !queryFailure.empty()) return base::fail(base::Error(queryFailure));
    std::vector<Vector> out;
    for (const auto& t : texts) {
      Vector v(8, 0);
      for (const auto& w : Tokens(t)) v[std::hash<std::string>{}(w) % 8] += 1;
      out.push_back(v);
    }
    if (shortBy > 0 && kind == "passage" && out.size() >= static_cast<size_t>(shortBy)) {
      out.resize(out.size() - static_cast<size_t>(shortBy));
    }
    return out;
  }
  int passages() const { return texts_; }

  std::string model = "fake-model";
  std::string queryFailure;
  int shortBy = 0;
  std::atomic<int> calls{0};

 private:
  std::atomic<int> texts_{0};
};

struct Fixture {
  testsupport::TempDir tmp;
  std::shared_ptr<FakeSource> files = std::make_shared<FakeSource>("files");
  std::shared_ptr<FakeSource> memory = std::make_shared<FakeSource>("memory");
  std::shared_ptr<CountingEmbedder> embedder = std::make_shared<CountingEmbedder>();
  std::shared_ptr<store::Disk> disk = std::make_shared<store::Disk>(tmp / "index");

  std::unique_ptr<Service> make(std::shared_ptr<Embedder> emb = nullptr) {
    Config cfg;
    cfg.Sources = {files, memory};
    cfg.Embedder = emb ? emb : embedder;
    cfg.Store = disk;
    return std::make_unique<Service>(cfg);
  }
};

std::vector<std::string> keysOf(const Result& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Chunks) out.push_back(c.Key);
  return out;
}

// A source whose walk waits at a gate until the test opens it, counting walks and how many run at
// once.
class GateSource : public Source {
 public:
  std::string ID() const override { return "files"; }
  base::Result<SourceDocs> Docs(const base::Context&,
                                const std::map<std::string, std::string>&) override {
    if (++inside > 1) overlapped = true;
    ++walks;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open; });
    }
    --inside;
    return SourceDocs{};
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }

  std::atomic<int> walks{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

// Requests that come while a pass runs share one follow-up pass instead of a walk each.
TEST(Service, ReindexRequestsDuringAPassShareOneFollowUp) {
  auto gate = std::make_shared<GateSource>();
  Config cfg;
  cfg.Sources = {gate};
  Service svc(cfg);
  std::jthread first([&] { EXPECT_TRUE(svc.Reindex(base::Context::background())); });
  ASSERT_TRUE(testsupport::eventually([&] { return gate->walks.load() == 1; }));

  std::atomic<int> ended{0};
  for (int i = 0; i < 5; ++i) svc.ReindexInBackground([&] { ++ended; });
  EXPECT_EQ(ended.load(), 4) << "all but the first request are served by its pass";

  auto [gone, cancel] = base::withCancel(base::Context::background());
  cancel();
  auto waited = svc.Reindex(gone);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(base::kCanceled)) << "a caller that gives up does not wait";

  gate->release();
  first.join();
  ASSERT_TRUE(testsupport::eventually([&] { return ended.load() == 5; }));
  EXPECT_EQ(gate->walks.load(), 2);
  EXPECT_FALSE(gate->overlapped.load());

  // With nothing running, each request walks again.
  ASSERT_TRUE(svc.Reindex(base::Context::background()));
  EXPECT_EQ(gate->walks.load(), 3);
}

// Closing the service ends a background request that waits behind a running pass.
TEST(Service, CloseEndsAWaitingBackgroundRequest) {
  auto gate = std::make_shared<GateSource>();
  Config cfg;
  cfg.Sources = {gate};
  auto svc = std::make_unique<Service>(cfg);
  std::jthread first([&] { (void)svc->Reindex(base::Context::background()); });
  ASSERT_TRUE(testsupport::eventually([&] { return gate->walks.load() == 1; }));
  std::atomic<bool> ended{false};
  svc->ReindexInBackground([&] { ended = true; });
  std::jthread closer([&] { svc->Close(); });
  ASSERT_TRUE(testsupport::eventually([&] { return ended.load(); }));
  EXPECT_EQ(gate->walks.load(), 1);
  gate->release();
}

TEST(Service, IndexesSearchesAndSaves) {
  Fixture f;
  f.files->add("/ws/a/notes.md", "Trip to Moscow in spring");
  f.files->add("/ws/b/list.md", "shopping list apples");
  f.memory->add("m1", "поездка в москва");
  auto svc = f.make();
  ASSERT_TRUE(svc->Reindex(base::Context::background()));

  auto r = svc->Recall(base::Context::background(), "москва", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(keysOf(*r), (std::vector<std::string>{"memory:m1#0", "files:/ws/a/notes.md#0",
                                                  "files:/ws/b/list.md#0"}))
      << "vector candidates fill in behind the lexical ones";
  EXPECT_TRUE(r->Vector);

  auto st = svc->Status();
  EXPECT_EQ(st.Docs, 3);
  EXPECT_EQ(st.Chunks, 3);
  EXPECT_EQ(st.Embedded, 3);
  EXPECT_EQ(st.Model, "fake-model");
  EXPECT_TRUE(st.VectorReady);
  EXPECT_FALSE(st.Indexing);
  EXPECT_EQ(st.LastError, "");
  st.UpdatedAt = 5;
  EXPECT_EQ(base::json::encode(st.toJSON()),
            "{\"docs\":3,\"chunks\":3,\"embedded\":3,\"model\":\"fake-model\",\"updated_at\":5,"
            "\"vector_ready\":true,\"indexing\":false,\"last_error\":\"\"}");

  // A fresh service over the same folder loads what was saved.
  auto again = f.make();
  ASSERT_TRUE(again->Load());
  EXPECT_EQ(again->Status().Chunks, 3);
  EXPECT_EQ(again->Status().Embedded, 3);
}

TEST(Service, BlankQueryOrEmptyIndexNeverEmbeds) {
  Fixture f;
  auto svc = f.make();
  auto empty = svc->Recall(base::Context::background(), "anything", 3);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Chunks.empty());
  f.files->add("/ws/a.md", "some words");
  ASSERT_TRUE(svc->Reindex(base::Context::background()));
  int before = f.embedder->calls;
  auto blank = svc->Recall(base::Context::background(), "  \t ", 3);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->Chunks.empty());
  EXPECT_FALSE(blank->Vector);
  EXPECT_EQ(f.embedder->calls, before);
}

TEST(Service, FailingSourceKeepsItsDocumentsUntilACleanPass) {
  Fixture f;
  f.files->add("/ws/a.md", "alpha words");
  f.memory->add("m1", "memory words");
  auto svc = f.make();
  ASSERT_TRUE(svc->Reindex(base::Context::background()));
  f.memory->failure = "disk on fire";
  f.memory->docs.clear();
  ASSERT_TRUE(svc->Reindex(base::Context::background()));
  EXPECT_EQ(svc->Status().LastError, "memory: disk on fire");
  EXPECT_EQ(svc->Status().Chunks, 2);
  EXPECT_EQ(svc->Status().Embedded, 2);
  auto r = svc->Recall(base::Context::background(), "memory", 5);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->Chunks.empty());
  EXPECT_EQ(r->Chunks[0].Key, "memory:m1#0");

  f.memory->failure.clear();
  ASSERT_TRUE(svc->Reindex(base::Context::background()));
  EXPECT_EQ(svc->Status().LastError, "");
  EXPECT_EQ(svc->Status().Chunks, 1);  // the source no longer returns m1
}

TEST(Service, UnchangedDocumentsKeepTheirVectorsAndAModelChangeRedoesAll) {
  Fixture f;
  f.files->add("/ws/a.md", "alpha words");
  f.files->add("/ws/b.md", "beta words");
  auto svc = f.make();
  ASSERT_TRUE(svc->Reindex(base::Context::background()));
  EXPECT_EQ(f.embedder->passages(), 2);
  f.files->docs[1].Text = "beta changed";
  ASSERT_TRUE(svc->Reindex(base::Context::background()));
  EXPECT_EQ(f.embedder->passages(), 3);
  EXPECT_EQ(f.files->calls, 2);

  f.embedder->model = "another-model";
  ASSERT_TRUE(svc->Reindex(base::Context::background()));
  EXPECT_EQ(f.embedder->passages(), 5);
  EXPECT_EQ(svc->Status().Model, "another-model");
}

TEST(Service, ShortEmbeddingAnswerLeavesTheIndexLexical) {
  Fixture f;
  for (int i = 0; i < 32; ++i)
    f.files->add("/ws/f" + std::to_string(i), "word" + std::to_string(i));
  f.embedder->shortBy = 1;
  auto svc = f.make();
  ASSERT_TRUE(svc->Reindex(base::Context::background()));
  auto st = svc->Status();
  EXPECT_EQ(st.LastError, "embedder returned 31 vectors for 32 texts");
  EXPECT_FALSE(st.VectorReady);
  EXPECT_EQ(st.Embedded, 0);
  EXPECT_EQ(st.Model, "");
  auto r = svc->Recall(base::Context::background(), "word7", 3);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Vector);
  ASSERT_EQ(r->Chunks.size(), 1u);
  EXPECT_EQ(r->Chunks[0].Key, "files:/ws/f7#0");
  // Saved without vectors and without a model name.
  auto loaded = f.disk->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->vectors, nullptr);
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "index/vectors.f32"));
}

TEST(Service, FailedQueryEmbeddingFallsBackToLexical) {
  Fixture f;
  f.files->add("/ws/a.md", "alpha words");
  auto svc = f.make();
  ASSERT_TRUE(svc->Reindex(base::Context::background()));
  f.embedder->queryFailure = "sidecar asleep";
  auto r = svc->Recall(base::Context::background(), "alpha", 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(keysOf(*r), (std::vector<std::string>{"files:/ws/a.md#0"}));
  EXPECT_FALSE(r->Vector);
  EXPECT_EQ(svc->Status().LastError, "embed query: sidecar asleep");
}

TEST(Service, RootsAdmitOnlyFilesBelowThem) {
  Fixture f;
  f.files->add("/ws/a", "shared word");
  f.files->add("/ws/a/x.md", "shared word");
  f.files->add("/ws/ab/x.md", "shared word");
  f.memory->add("m", "shared word");
  auto svc = f.make(std::make_shared<NoEmbedder>());
  ASSERT_TRUE(svc->Reindex(base::Context::background()));
  struct Case {
    std::vector<std::string> roots;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {{"/ws/a"}, {"files:/ws/a#0", "files:/ws/a/x.md#0"}},
           {{"/ws/a/"}, {"files:/ws/a/x.md#0"}},
           {{""}, {}},
           {{"/ws/ab", "/nowhere"}, {"files:/ws/ab/x.md#0"}},
       }) {
    auto r = svc->RecallWithin(base::Context::background(), "shared", 10, c.roots);
    ASSERT_TRUE(r);
    EXPECT_EQ(keysOf(*r), c.want) << c.roots[0];
  }
  auto all = svc->Recall(base::Context::background(), "shared", 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Chunks.size(), 4u);
}

TEST(Service, TermsAcrossDocuments) {
  Fixture f;
  f.files->add("/ws/1", "data flows here, data again. tiny");
  f.files->add("/ws/2", "Data and flows");
  f.files->add("/ws/3", "only-here only-here only-here");
  auto svc = f.make(std::make_shared<NoEmbedder>());
  ASSERT_TRUE(svc->Reindex(base::Context::background()));
  EXPECT_EQ(svc->Terms(0), (std::vector<std::string>{"Data", "flows"}));
  EXPECT_EQ(svc->Terms(1), (std::vector<std::string>{"Data"}));
  EXPECT_EQ(svc->Terms(5).size(), 2u);
}

// A pass that changes nothing publishes the index it had; a change at the start, in the middle
// or at the end of the list, or a new order, is taken up and keeps every other document.
TEST(Service, UnchangedPassesKeepTheIndexAndEveryChangeIsTakenUp) {
  Fixture f;
  f.files->add("/ws/a.md", "alpha apples");
  f.files->add("/ws/b.md", "bravo bananas");
  f.files->add("/ws/c.md", "charlie cherries");
  f.memory->add("m1", "delta dates");
  auto svc = f.make();
  auto hits = [&](const std::string& q) {
    auto r = svc->Recall(base::Context::background(), q, 0);
    return r ? keysOf(*r) : std::vector<std::string>{"failed"};
  };
  auto first = [&](const std::string& q) {
    auto keys = hits(q);
    return keys.empty() ? std::string() : keys.front();
  };
  ASSERT_TRUE(svc->Reindex(base::Context::background()));
  const int embedded = f.embedder->passages();
  const auto terms = svc->Terms(100);

  ASSERT_TRUE(svc->Reindex(base::Context::background()));
  EXPECT_EQ(f.embedder->passages(), embedded) << "nothing is embedded again";
  EXPECT_EQ(svc->Terms(100), terms);
  EXPECT_EQ(svc->Status().Chunks, 4);
  EXPECT_EQ(svc->Status().Embedded, 4);
  EXPECT_EQ(first("bananas"), "files:/ws/b.md#0");

  struct Step {
    std::function<void()> change;
    std::string query, first;  // a lexical hit comes first
    std::string gone;          // a key no answer holds any more
    int chunks;
  } steps[] = {
      {[&] { f.files->docs[1].Text = "bravo blueberries"; }, "blueberries", "files:/ws/b.md#0", "",
       4},
      {[&] { f.files->docs[0].Text = "alpha apricots"; }, "apricots", "files:/ws/a.md#0", "", 4},
      {[&] { f.files->docs.pop_back(); }, "cherries", "", "files:/ws/c.md#0", 3},
      {[&] { std::swap(f.files->docs[0], f.files->docs[1]); }, "blueberries", "files:/ws/b.md#0",
       "", 3},
      {[&] { f.files->add("/ws/e.md", "echo elderberries"); }, "elderberries", "files:/ws/e.md#0",
       "", 4},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i].change();
    ASSERT_TRUE(svc->Reindex(base::Context::background())) << i;
    if (!steps[i].first.empty()) {
      EXPECT_EQ(first(steps[i].query), steps[i].first) << i;
    }
    if (!steps[i].gone.empty()) {
      auto keys = hits(steps[i].query);
      EXPECT_EQ(std::count(keys.begin(), keys.end(), steps[i].gone), 0) << i;
    }
    EXPECT_EQ(svc->Status().Chunks, steps[i].chunks) << i;
    EXPECT_EQ(svc->Status().Embedded, steps[i].chunks) << i;
    // Whatever changed, the document the steps never touch is still found first.
    EXPECT_EQ(first("dates"), "memory:m1#0") << i;
  }
}

TEST(Service, NoEmbedderStaysIncremental) {
  Fixture f;
  f.files->add("/ws/a.md", "alpha words");
  auto svc = f.make(std::make_shared<NoEmbedder>());
  ASSERT_TRUE(svc->Reindex(base::Context::background()));
  ASSERT_TRUE(svc->Reindex(base::Context::background()));
  auto loaded = f.disk->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->manifest.Model, "");
  EXPECT_EQ(svc->Status().Chunks, 1);
  EXPECT_FALSE(svc->Status().VectorReady);
  NoEmbedder none;
  auto e = none.Embed(base::Context::background(), "query", {"x"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "recall: no embedder");
}

TEST(Service, SaveFailureIsReturnedShownAndTheIndexStaysPublished) {
  Fixture f;
  f.files->add("/ws/a.md", "alpha words");
  f.memory->failure = "disk on fire";
  // A file where the index folder should be.
  std::FILE* fp = std::fopen((f.tmp / "index").c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fclose(fp);
  auto svc = f.make();
  auto st = svc->Reindex(base::Context::background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("save index: create index dir: "))
      << st.error().message();
  EXPECT_EQ(svc->Status().Chunks, 1);
  // A pass that nobody waits for shows in the status only.
  EXPECT_EQ(svc->Status().LastError, "memory: disk on fire; " + st.error().message());

  ASSERT_EQ(std::remove((f.tmp / "index").c_str()), 0);
  f.memory->failure.clear();
  ASSERT_TRUE(svc->Reindex(base::Context::background()));
  EXPECT_EQ(svc->Status().LastError, "");
}

}  // namespace
}  // namespace runner::recall
