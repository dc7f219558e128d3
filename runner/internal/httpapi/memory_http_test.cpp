// The assistant memory's, the companion memory's and the decision records' routes, in process
// over real files.

#include "runner/internal/httpapi/memory_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/fs.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "runner/internal/companion/memory_store.h"
#include "runner/internal/httpapi/companion_http.h"
#include "runner/internal/httpapi/decisions_http.h"
#include "runner/internal/journal/store.h"
#include "runner/internal/memory/service.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {
namespace {

using base::http::Request;
using base::http::ResponseRecorder;

constexpr int64_t kNow = 1'800'000'000;

template <class T>
ResponseRecorder call(T& h, void (T::*fn)(W&, R&), std::string method, std::string target,
                      std::string body = "",
                      std::vector<std::pair<std::string, std::string>> path = {}) {
  Request r(std::move(method), std::move(target), {}, std::move(body));
  for (auto& [k, v] : path) r.setPathValue(k, v);
  ResponseRecorder w;
  (h.*fn)(w, r);
  return w;
}

base::json::Value bodyOf(const ResponseRecorder& w) { return *base::json::parse(w.body()); }

// Folds episodes into a fixed text, or fails as a model would.
class FixedSummarizer : public memory::Summarizer {
 public:
  explicit FixedSummarizer(base::Result<std::string> answer) : answer_(std::move(answer)) {}
  bool Ready() const override { return true; }
  base::Result<std::string> Summarize(const base::Context&,
                                      const std::vector<memory::Entry>&) const override {
    return answer_;
  }

 private:
  base::Result<std::string> answer_;
};

struct MemoryRoutes : ::testing::Test {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/.vemora/memory.jsonl";
  std::shared_ptr<memory::FileStore> store = *memory::OpenFile(path);
  busyMeter jobs;

  std::shared_ptr<memory::Service> service(std::shared_ptr<const memory::Summarizer> s) {
    return std::make_shared<memory::Service>(
        store, std::move(s), [] { return base::SysTime(std::chrono::seconds(kNow)); });
  }
};

TEST_F(MemoryRoutes, WithoutTheServiceEveryRouteIs503) {
  MemoryHttp h(nullptr, jobs);
  for (auto fn :
       {&MemoryHttp::handleMemory, &MemoryHttp::handleRemember, &MemoryHttp::handleConsolidate}) {
    auto w = call(h, fn, "POST", "/memory");
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(w.body(),
              R"({"error":"memory_disabled","message":"live memory is not wired on this runner"})"
              "\n");
  }
}

TEST_F(MemoryRoutes, RememberAndRecall) {
  MemoryHttp h(service(nullptr), jobs);
  auto empty = call(h, &MemoryHttp::handleMemory, "GET", "/memory");
  EXPECT_EQ(empty.code(), 200);
  EXPECT_EQ(empty.body(), "{\"memory\":[],\"prompt\":\"\"}\n");

  auto w = call(h, &MemoryHttp::handleRemember, "POST", "/memory/remember",
                R"({"Text":"uses <sqlite>","refs":["a.md"],"other":1})");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto entry = bodyOf(w)["entry"];
  EXPECT_EQ(entry["kind"], "fact");
  EXPECT_EQ(entry["text"], "uses <sqlite>");
  EXPECT_EQ(entry["at"], kNow);
  EXPECT_EQ(entry["salience"], 0.7);
  EXPECT_NE(w.body().find("\\u003csqlite\\u003e"), std::string::npos);

  auto listed = call(h, &MemoryHttp::handleMemory, "GET", "/memory?limit=x");
  auto v = bodyOf(listed);
  ASSERT_EQ(v["memory"].size(), 1u);
  EXPECT_EQ(v["memory"][0]["id"], entry["id"]);
  EXPECT_NE(v["prompt"].get<std::string>().find("uses <sqlite> (a.md)"), std::string::npos);

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case bad[] = {
      {"not json", 400, R"({"error":"bad_body","message":"body must be JSON with a `text`"})"},
      {R"({"text":5})", 400, R"({"error":"bad_body","message":"body must be JSON with a `text`"})"},
      {R"({"text":" "})", 400, R"({"error":"not_remembered","message":"memory: empty text"})"},
  };
  for (const auto& c : bad) {
    auto a = call(h, &MemoryHttp::handleRemember, "POST", "/memory/remember", c.body);
    EXPECT_EQ(a.code(), c.status) << c.body;
    EXPECT_EQ(a.body(), c.answer + "\n");
  }
}

TEST_F(MemoryRoutes, Consolidate) {
  for (int i = 0; i < 4; ++i) {
    memory::Entry e;
    e.Kind = "episode";
    e.Text = "e" + std::to_string(i);
    e.At = kNow - 2 * 86400;
    e.ID = memory::IDFor("episode", e.Text);
    ASSERT_TRUE(store->Append(e));
  }
  MemoryHttp failing(service(std::make_shared<FixedSummarizer>(
                         base::fail(base::Error("llm: provider answered 502")))),
                     jobs);
  auto w = call(failing, &MemoryHttp::handleConsolidate, "POST", "/memory/consolidate");
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), R"({"error":"consolidate_failed","message":"llm: provider answered 502"})"
                      "\n");

  MemoryHttp h(service(std::make_shared<FixedSummarizer>(std::string("the day"))), jobs);
  w = call(h, &MemoryHttp::handleConsolidate, "POST", "/memory/consolidate");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto summary = bodyOf(w)["summary"];
  EXPECT_EQ(summary["id"], "");
  EXPECT_EQ(summary["text"], "the day");
  EXPECT_EQ(summary["covers"].size(), 4u);
  w = call(h, &MemoryHttp::handleConsolidate, "POST", "/memory/consolidate");
  EXPECT_EQ(w.body(), R"({"summary":null,"why":"nothing old enough to fold"})"
                      "\n");
  EXPECT_EQ(jobs.count(), 0);
}

TEST(CompanionMemoryRoutes, ListAndAppend) {
  testsupport::TempDir dir;
  CompanionServices s;
  s.memory = *companion::OpenFileMemory(dir.path() + "/.vemora/memory.jsonl");
  CompanionHttp h(s);
  EXPECT_EQ(call(h, &CompanionHttp::handleMemoryList, "GET", "/companion/memory").body(),
            "{\"entries\":[]}\n");

  auto w = call(h, &CompanionHttp::handleMemoryAppend, "POST", "/companion/memory",
                R"({"kind":"fact","fact":" spaced ","source":"app","orgTag":"o","id":"mine"})");
  ASSERT_EQ(w.code(), 201) << w.body();
  auto stored = bodyOf(w);
  EXPECT_TRUE(stored["id"].get<std::string>().starts_with("mem-"));
  EXPECT_EQ(stored["fact"], " spaced ");
  auto listed =
      bodyOf(call(h, &CompanionHttp::handleMemoryList, "GET",
                  "/companion/memory?kind=fact&from=" + stored["learnedAt"].get<std::string>()));
  ASSERT_EQ(listed["entries"].size(), 1u);
  EXPECT_EQ(listed["entries"][0], stored);

  struct Case {
    std::string target, body, answer;
  };
  const Case bad[] = {
      {"/companion/memory?limit=0", "", "limit must be a positive integer"},
      {"/companion/memory?limit=-1", "", "limit must be a positive integer"},
      {"/companion/memory?limit=x", "", "limit must be a positive integer"},
      {"/companion/memory?from=yesterday", "", "from must be RFC3339"},
      {"", "not json", "invalid JSON body"},
      {"", R"({"kind":"fact","fact":1})", "invalid JSON body"},
      {"", R"({"kind":"  ","fact":"x"})", "kind and fact are required"},
      // Each "<" is stored as six bytes: a fact well under the body's size but over the line's.
      {"", R"({"kind":"fact","fact":")" + std::string(180'000, '<') + "\"}",
       "the fact is longer than the memory's 1 MiB line"},
  };
  for (const auto& c : bad) {
    auto a = c.target.empty()
                 ? call(h, &CompanionHttp::handleMemoryAppend, "POST", "/companion/memory", c.body)
                 : call(h, &CompanionHttp::handleMemoryList, "GET", c.target);
    EXPECT_EQ(a.code(), 400) << c.target << c.body;
    EXPECT_EQ(a.body(), R"({"error":"bad_request","message":")" + c.answer + "\"}\n");
  }
  listed = bodyOf(call(h, &CompanionHttp::handleMemoryList, "GET", "/companion/memory"));
  EXPECT_EQ(listed["entries"].size(), 1u);
}

TEST(DecisionRoutes, ListAndPromote) {
  testsupport::TempDir dir;
  auto m = std::make_shared<workspace::Manager>(dir.path() + "/ws");
  ASSERT_TRUE(base::fs::makeDirAll(m->Root + "/app"));
  std::string jpath = dir.path() + "/.vemora/journal.jsonl";
  ASSERT_TRUE(base::fs::makeDirAll(dir.path() + "/.vemora"));
  std::ofstream(jpath)
      << R"({"id":"d1","at":"2026-03-01T10:00:00Z","source":"web","kind":"decision","title":"Keep it",)"
      << R"("anchors":[{"kind":"file","path":"a.cpp"}],"decision":{"why":"w","alternatives":"x"}})"
      << "\n";
  const std::vector<std::pair<std::string, std::string>> app = {{"id", "app"}, {"did", "d1"}};

  DecisionsHttp noJournal(m, "");
  auto w = call(noJournal, &DecisionsHttp::handleDecisionPromote, "POST", "/", "", app);
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(w.body(),
            R"({"error":"journal_disabled","message":"this runner has no journal to promote from"})"
            "\n");
  w = call(noJournal, &DecisionsHttp::handleDecisionPromote, "POST", "/", "",
           {{"id", "gone"}, {"did", "d1"}});
  EXPECT_EQ(w.code(), 404);

  DecisionsHttp h(m, jpath);
  EXPECT_EQ(call(h, &DecisionsHttp::handleDecisionsList, "GET", "/", "", app).body(),
            "{\"decisions\":[]}\n");
  w = call(h, &DecisionsHttp::handleDecisionPromote, "POST", "/", "", app);
  ASSERT_EQ(w.code(), 200) << w.body();
  std::string file = bodyOf(w)["path"];
  EXPECT_TRUE(file.ends_with("/app/.vemora/decisions/0001-keep-it.md")) << file;
  auto listed = bodyOf(call(h, &DecisionsHttp::handleDecisionsList, "GET", "/", "", app));
  ASSERT_EQ(listed["decisions"].size(), 1u);
  EXPECT_EQ(listed["decisions"][0]["journalId"], "d1");

  w = call(h, &DecisionsHttp::handleDecisionPromote, "POST", "/", "",
           {{"id", "app"}, {"did", "nope"}});
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(),
            R"({"error":"promote_failed","message":"no decision with id nope in the journal"})"
            "\n");
  std::ofstream(m->Root + "/app/.vemora/decisions/0002-bad.md") << "---\nid: x\n---\n";
  std::filesystem::remove(m->Root + "/app/.vemora/decisions/index.json");
  w = call(h, &DecisionsHttp::handleDecisionsList, "GET", "/", "", app);
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(bodyOf(w)["error"], "decisions_read");
}

}  // namespace
}  // namespace runner::httpapi
