// The recall and ask routes in process, over a real index of real files.

#include "runner/internal/httpapi/recall_http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "base/fs.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "base/strings.h"
#include "runner/internal/httpapi/rag_http.h"
#include "runner/internal/memory/service.h"
#include "runner/internal/rag/rag.h"
#include "runner/internal/recall/service.h"
#include "runner/internal/recall/sources/sources.h"
#include "runner/internal/workspace/groups.h"
#include "tests/support/eventually.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {
namespace {

using base::http::Request;
using base::http::ResponseRecorder;

template <class T>
ResponseRecorder recallCall(T& h, void (T::*fn)(W&, R&), std::string method, std::string target,
                            std::string body = "") {
  Request r(std::move(method), std::move(target), {}, std::move(body));
  ResponseRecorder w;
  (h.*fn)(w, r);
  return w;
}

base::json::Value recallBody(const ResponseRecorder& w) { return *base::json::parse(w.body()); }

void putText(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::fs::makeDirAll(path.substr(0, path.rfind('/'))));
  ASSERT_TRUE(base::fs::writeFileAtomic(path, data, 0644));
}

struct RecallRoutes : ::testing::Test {
  testsupport::TempDir dir;
  std::string root = dir.path() + "/workspaces";
  std::shared_ptr<workspace::Manager> m = std::make_shared<workspace::Manager>(root);
  std::shared_ptr<workspace::Groups> groups =
      std::make_shared<workspace::Groups>(dir.path() + "/groups.json");
  busyMeter jobs;
  std::shared_ptr<recall::Service> index;

  void SetUp() override {
    putText(root + "/alpha/notes.txt", "the lodLayer keeps the map fast");
    putText(root + "/beta/plan.txt", "the lodLayer plan for beta");
    putText(root + "/gamma/other.txt", "lodLayer in gamma");
    putText(dir.path() + "/docs/lod.md", "lodLayer notes in the docs");
    ASSERT_TRUE(groups->Assign("alpha", "maps"));
    ASSERT_TRUE(groups->Assign("beta", "maps"));
    ASSERT_TRUE(groups->Assign("ghost", "maps"));
    recall::Config cfg;
    std::string r = root;
    cfg.Sources = {recall::sources::NewFilesFn([r] {
                     std::vector<std::string> out;
                     for (const char* ws : {"alpha", "beta", "gamma"}) out.push_back(r + "/" + ws);
                     return out;
                   }),
                   recall::sources::NewDocs(dir.path() + "/docs")};
    index = std::make_shared<recall::Service>(cfg);
    ASSERT_TRUE(index->Reindex(base::Context::background()));
  }

  std::set<std::string> sourcesAndRefs(const base::json::Value& v) {
    std::set<std::string> out;
    for (const auto& c : v["chunks"]) {
      out.insert(c["source"].get<std::string>() + " " + c["ref"].get<std::string>());
    }
    return out;
  }
};

TEST_F(RecallRoutes, WithoutTheIndexEveryRouteIs503) {
  RecallHttp h(nullptr, m, groups, jobs);
  for (auto fn : {&RecallHttp::handleRecall, &RecallHttp::handleRecallStatus,
                  &RecallHttp::handleRecallReindex, &RecallHttp::handleRecallTerms}) {
    auto w = recallCall(h, fn, "POST", "/recall", R"({"query":"x"})");
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(w.body(),
              R"({"error":"recall_disabled","message":"recall is not wired on this runner"})"
              "\n");
  }
}

TEST_F(RecallRoutes, SearchAllAndWithinTheGroup) {
  RecallHttp h(index, m, groups, jobs);
  auto all = recallCall(h, &RecallHttp::handleRecall, "POST", "/recall",
                        R"({"query":"lodLayer","limit":10})");
  ASSERT_EQ(all.code(), 200) << all.body();
  EXPECT_EQ(sourcesAndRefs(recallBody(all)),
            (std::set<std::string>{"files notes.txt", "files plan.txt", "files other.txt",
                                   "docs lod.md"}));
  const base::json::Value allBody = recallBody(all);
  const auto& first = allBody["chunks"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "source", "title", "ref", "text", "at"}));

  auto within = recallCall(h, &RecallHttp::handleRecall, "POST", "/recall",
                           R"({"query":"lodLayer","limit":10,"ws":"alpha"})");
  ASSERT_EQ(within.code(), 200);
  EXPECT_EQ(sourcesAndRefs(recallBody(within)),
            (std::set<std::string>{"files notes.txt", "files plan.txt"}));
}

TEST_F(RecallRoutes, SearchAnswers) {
  RecallHttp h(index, m, groups, jobs);
  struct Case {
    const char* body;
    int code;
    const char* answer;
  } cases[] = {
      {R"({"query":"lodLayer","ws":"../etc"})", 400,
       R"x({"error":"bad_request","message":"workspace id must match [A-Za-z0-9._-]+ (no path separators)"})x"},
      {R"({"query":"lodLayer","ws":"nowhere"})", 200, R"({"chunks":[],"tokens":0,"vector":false})"},
      {R"({"query":"   "})", 200, R"({"chunks":[],"tokens":0,"vector":false})"},
      {"not json", 400, R"({"error":"bad_json","message":"body must be JSON"})"},
      {R"({"query":7})", 400, R"({"error":"bad_json","message":"body must be JSON"})"},
      {R"({"query":"x","limit":1.5})", 400,
       R"({"error":"bad_json","message":"body must be JSON"})"},
  };
  for (const auto& c : cases) {
    auto w = recallCall(h, &RecallHttp::handleRecall, "POST", "/recall", c.body);
    EXPECT_EQ(w.code(), c.code) << c.body;
    EXPECT_EQ(w.body(), std::string(c.answer) + "\n") << c.body;
  }
}

TEST_F(RecallRoutes, SearchAnswerIsTheJsonOfTheChunks) {
  // Quotes, back slashes, control bytes, HTML signs, U+2028 and bytes that are no UTF-8.
  putText(root + "/alpha/odd.txt",
          "oddword \"quoted\" back\\slash tab\there <b>&amp;</b> line\xe2\x80\xa8sep bad\xff\xc3 "
          "end\x01");
  ASSERT_TRUE(index->Reindex(base::Context::background()));
  RecallHttp h(index, m, groups, jobs);
  for (const char* query : {"oddword", "lodLayer", "oddword lodLayer"}) {
    auto w = recallCall(h, &RecallHttp::handleRecall, "POST", "/recall",
                        std::string(R"({"query":")") + query + R"(","limit":10})");
    ASSERT_EQ(w.code(), 200);
    EXPECT_EQ(w.header().get("Content-Type"), "application/json; charset=utf-8");
    auto found = index->Recall(base::Context::background(), query, 10);
    ASSERT_TRUE(found);
    ASSERT_FALSE(found->Chunks.empty());
    base::json::Value want = base::json::Value::object();
    want["chunks"] = base::json::Value::array();
    for (const auto& c : found->Chunks) {
      base::json::Value v = base::json::Value::object();
      v["key"] = c.Key;
      v["source"] = c.Source;
      v["title"] = c.Title;
      v["ref"] = c.Ref;
      v["text"] = c.Text;
      v["at"] = c.At;
      want["chunks"].push_back(v);
    }
    want["tokens"] = found->Tokens;
    want["vector"] = found->Vector;
    EXPECT_EQ(w.body(), base::json::encodeLine(want)) << query;
  }
}

TEST_F(RecallRoutes, LongQueriesAreRefused) {
  RecallHttp h(index, m, groups, jobs);
  auto words = [](size_t n) {
    std::string q;
    for (size_t i = 0; i < n; ++i) q += (i ? " w" : "w") + std::to_string(i);
    return q;
  };
  struct Case {
    std::string query;
    int code;
    std::string message;
  } cases[] = {
      {words(recall::kMaxQueryTerms), 200, ""},
      {words(recall::kMaxQueryTerms + 1), 400, "query has more than 64 terms"},
      // Blanks and single letters are no terms, but bytes all the same.
      {std::string(recall::kMaxQueryBytes, ' '), 200, ""},
      {std::string(recall::kMaxQueryBytes + 1, ' '), 400, "query is longer than 4096 bytes"},
      {"lodLayer" + std::string(recall::kMaxQueryBytes, 'a'), 400,
       "query is longer than 4096 bytes"},
      {std::string(100000, 'a') + " " + words(100000), 400, "query is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    auto w = recallCall(h, &RecallHttp::handleRecall, "POST", "/recall",
                        base::json::encode(base::json::Value{{"query", c.query}}));
    EXPECT_EQ(w.code(), c.code) << w.body();
    if (c.code == 400) {
      EXPECT_EQ(w.body(), base::json::encode(base::json::Value{{"error", "query_too_long"},
                                                               {"message", c.message}}) +
                              "\n");
    }
  }
}

TEST_F(RecallRoutes, ContourRootsResolveAndSkipMissing) {
  RecallHttp h(index, m, groups, jobs);
  ASSERT_TRUE(base::fs::symlink(root + "/gamma", root + "/linked"));
  ASSERT_TRUE(groups->Assign("linked", "solo"));
  auto real = [](const std::string& p) { return *base::fs::realPath(p); };
  auto roots = h.contourRoots("alpha");
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<std::string>{real(root + "/alpha"), real(root + "/beta")}));
  EXPECT_EQ(h.contourRoots("linked"), std::vector<std::string>{real(root + "/gamma")});
  EXPECT_EQ(h.contourRoots("gamma"), std::vector<std::string>{real(root + "/gamma")});
  EXPECT_TRUE(h.contourRoots("ghost-alone").empty());
}

TEST_F(RecallRoutes, TermsAndPrompt) {
  RecallHttp h(index, m, groups, jobs);
  auto w = recallCall(h, &RecallHttp::handleRecallTerms, "GET", "/recall/terms?limit=abc");
  ASSERT_EQ(w.code(), 200);
  auto v = recallBody(w);
  std::vector<std::string> terms = v["terms"].get<std::vector<std::string>>();
  EXPECT_EQ(terms, index->Terms(0));
  ASSERT_FALSE(terms.empty());
  std::string prompt;
  for (const auto& t : terms) prompt += (prompt.empty() ? "" : ", ") + t;
  EXPECT_EQ(v["prompt"], prompt);
  auto one =
      recallBody(recallCall(h, &RecallHttp::handleRecallTerms, "GET", "/recall/terms?limit=1"));
  EXPECT_EQ(one["terms"].size(), 1u);
}

TEST_F(RecallRoutes, PromptTakesTheFirst150Terms) {
  // 400 words, each in two documents, so each is a term.
  std::string text;
  for (int i = 0; i < 400; ++i) text += "word" + std::to_string(1000 + i) + " ";
  putText(root + "/alpha/many.txt", text);
  putText(root + "/beta/many.txt", text);
  ASSERT_TRUE(index->Reindex(base::Context::background()));
  RecallHttp h(index, m, groups, jobs);
  auto v = recallBody(recallCall(h, &RecallHttp::handleRecallTerms, "GET", "/recall/terms"));
  auto terms = v["terms"].get<std::vector<std::string>>();
  ASSERT_GE(terms.size(), 400u);
  std::string want;
  for (size_t i = 0; i < 150; ++i) want += (i ? ", " : "") + terms[i];
  EXPECT_EQ(v["prompt"], want);
}

TEST_F(RecallRoutes, ReindexAnswersAtOnceAndCountsAsBusy) {
  RecallHttp h(index, m, groups, jobs);
  putText(root + "/alpha/fresh.txt", "zebracorn appears");
  for (int i = 0; i < 2; ++i) {
    auto w = recallCall(h, &RecallHttp::handleRecallReindex, "POST", "/recall/reindex");
    EXPECT_EQ(w.code(), 202);
    EXPECT_EQ(w.body(), "{\"status\":\"reindexing\"}\n");
  }
  EXPECT_TRUE(testsupport::eventually([&] { return jobs.count() == 0; }));
  EXPECT_FALSE(index->Status().Indexing);
  auto found = index->Recall(base::Context::background(), "zebracorn", 5);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Chunks.size(), 1u);
  // A closed index ends the span of a later request without running anything.
  index->Close();
  (void)recallCall(h, &RecallHttp::handleRecallReindex, "POST", "/recall/reindex");
  EXPECT_EQ(jobs.count(), 0);
}

TEST_F(RecallRoutes, AskWithoutModelRemembersTheEpisode) {
  auto store = *memory::OpenFile(dir.path() + "/memory.jsonl");
  auto mem = std::make_shared<memory::Service>(store, nullptr);
  auto loop = std::make_shared<rag::Loop>();
  loop->Retriever = std::make_shared<rag::recallRetriever>(index);
  RagHttp h(loop, mem, jobs);

  auto w =
      recallCall(h, &RagHttp::handleAsk, "POST", "/ask", R"({"question":" lodLayer ","rounds":1})");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = recallBody(w);
  EXPECT_EQ(v["question"], "lodLayer");
  EXPECT_FALSE(v.contains("answer"));
  EXPECT_EQ(v["trace"].size(), 1u);
  ASSERT_FALSE(v["chunks"].empty());
  EXPECT_TRUE(v["chunks"][0].contains("Key"));
  auto entries = store->List(0);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Kind, "episode");
  EXPECT_EQ((*entries)[0].Text, "asked: lodLayer");
  EXPECT_EQ((*entries)[0].Source, "ask");
  EXPECT_EQ((*entries)[0].Refs.size(), v["chunks"].size());
  EXPECT_EQ(jobs.count(), 0);

  auto blank = recallBody(recallCall(h, &RagHttp::handleAsk, "POST", "/ask", "{}"));
  EXPECT_EQ(base::json::encode(blank), R"({"question":"","chunks":null,"trace":null})");
}

// A pasted page is asked and remembered only up to the question limit.
TEST_F(RecallRoutes, AskRemembersAtMostTheQuestionLimit) {
  auto store = *memory::OpenFile(dir.path() + "/memory.jsonl");
  auto mem = std::make_shared<memory::Service>(store, nullptr);
  auto loop = std::make_shared<rag::Loop>();
  loop->Retriever = std::make_shared<rag::recallRetriever>(index);
  RagHttp h(loop, mem, jobs);

  std::string page;
  while (page.size() < 100000) page += "lodLayer frames ";
  base::json::Value body = base::json::Value::object();
  body["question"] = page;
  body["rounds"] = 1;
  auto w = recallCall(h, &RagHttp::handleAsk, "POST", "/ask", base::json::encode(body));
  ASSERT_EQ(w.code(), 200);
  auto v = recallBody(w);
  const std::string asked = base::trim(page.substr(0, rag::kMaxQuestion));
  EXPECT_EQ(v["question"], asked);
  auto entries = store->List(0);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Text, "asked: " + asked);
}

TEST_F(RecallRoutes, AskRefusals) {
  RagHttp none(nullptr, nullptr, jobs);
  auto w = recallCall(none, &RagHttp::handleAsk, "POST", "/ask", "{}");
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(w.body(),
            R"({"error":"rag_disabled","message":"the answering loop is not wired on this runner"})"
            "\n");
  auto loop = std::make_shared<rag::Loop>();
  RagHttp h(loop, nullptr, jobs);
  for (const char* body : {"nope", R"({"question":3})", R"([1])", R"({"rounds":"2"})"}) {
    auto bad = recallCall(h, &RagHttp::handleAsk, "POST", "/ask", body);
    EXPECT_EQ(bad.code(), 400) << body;
    EXPECT_EQ(bad.body(), R"({"error":"bad_body","message":"body must be JSON with a `question`"})"
                          "\n");
  }
  EXPECT_EQ(jobs.count(), 0);
}

}  // namespace
}  // namespace runner::httpapi
