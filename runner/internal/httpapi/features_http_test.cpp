// The feature routes of a real server over a small workspace: the job records, the refusals of
// the declare routes, and a running index job that closing the server cuts short.

#include "runner/internal/httpapi/features_http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "runner/internal/features/doc.h"
#include "runner/internal/httpapi/server.h"
#include "tests/support/eventually.h"
#include "tests/support/messages/messages.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {
namespace {

using base::json::Value;

const std::string kFeaturesToken(64, 'f');

TEST(IndexJobs, RecordsAndWhenANewJobMayStart) {
  IndexJobs jobs;
  EXPECT_EQ(base::json::encode(toJSON(jobs.status("/w"))),
            R"({"phase":"idle","parts":0,"named":0})");

  auto [first, started] = jobs.begin("/w", "2026-01-02T03:04:05Z");
  EXPECT_TRUE(started);
  EXPECT_EQ(first, (IndexStatus{.Phase = "surveying", .StartedAt = "2026-01-02T03:04:05Z"}));
  jobs.update("/w", [](IndexStatus& s) {
    s.Phase = "naming";
    s.Parts = 3;
  });
  auto [running, again] = jobs.begin("/w", "later");
  EXPECT_FALSE(again);
  EXPECT_EQ(running.Parts, 3);
  EXPECT_TRUE(jobs.begin("/other", "later").second);

  for (const char* end : {"done", "error"}) {
    jobs.update("/w", [&](IndexStatus& s) {
      s.Phase = end;
      s.NamedBy = "none";
      s.Note = "why";
      s.Error = "what";
      s.FinishedAt = "then";
    });
    EXPECT_EQ(base::json::encode(toJSON(jobs.status("/w"))),
              std::string(R"({"phase":")") + end +
                  R"(","parts":3,"named":0,"namedBy":"none","note":"why","error":"what",)"
                  R"("startedAt":")" +
                  (std::string(end) == "done" ? "2026-01-02T03:04:05Z" : "now") +
                  R"(","finishedAt":"then"})");
    auto [fresh, ok] = jobs.begin("/w", "now");
    EXPECT_TRUE(ok);
    EXPECT_EQ(fresh, (IndexStatus{.Phase = "surveying", .StartedAt = "now"}));
    jobs.update("/w", [](IndexStatus& s) { s.Parts = 3; });
  }
}

TEST(IndexJobs, FinishedRecordsOfVanishedFoldersAreDropped) {
  testsupport::TempDir tmp("vemora-index-jobs");
  const std::string kept = tmp.path() + "/kept", gone = tmp.path() + "/gone",
                    running = tmp.path() + "/running";
  for (const auto& dir : {kept, gone, running}) {
    ASSERT_TRUE(base::fs::makeDirAll(dir));
  }
  IndexJobs jobs;
  for (const auto& dir : {kept, gone, running}) ASSERT_TRUE(jobs.begin(dir, "then").second);
  for (const auto& dir : {kept, gone}) {
    jobs.update(dir, [](IndexStatus& s) { s.Phase = std::string(kPhaseDone); });
  }
  ASSERT_TRUE(base::fs::removeAll(gone));
  ASSERT_TRUE(base::fs::removeAll(running));

  ASSERT_TRUE(jobs.begin(tmp.path() + "/next", "now").second);
  EXPECT_EQ(jobs.status(kept).Phase, kPhaseDone);
  EXPECT_EQ(jobs.status(running).Phase, kPhaseSurveying) << "a running job keeps its record";
  EXPECT_EQ(jobs.status(gone).Phase, kPhaseIdle);
}

// Holders of one folder take turns; once every holder is gone, so are the entries, also of the
// folders that were held only once.
TEST(FolderLocks, OneHolderAtATimeAndNoEntryLeftBehind) {
  folderLocks locks;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          if (t % 2 != 0) {
            auto held = locks.hold("/b/" + std::to_string(t) + "/" + std::to_string(i));
            continue;
          }
          auto held = locks.hold("/a");
          if (++inside > 1) overlapped = true;
          std::this_thread::yield();
          --inside;
        }
      });
    }
  }
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(locks.size(), 0u);
  {
    auto held = locks.hold("/a");
    EXPECT_EQ(locks.size(), 1u);
  }
  EXPECT_EQ(locks.size(), 0u);
}

TEST(IndexJobs, CountsAtEveryDepth) {
  using features::Feature;
  features::Doc d;
  d.features = {Feature{.id = "a",
                        .source = "declared",
                        .children = {Feature{.id = "a-b", .source = "inferred"},
                                     Feature{.id = "a-c", .source = "described"}}},
                Feature{.id = "d", .source = "inferred"}, Feature{.id = "e", .source = "mine"}};
  EXPECT_EQ(countFeatures(d), 5);
  EXPECT_EQ(countNamed(d), 3);
  EXPECT_EQ(countFeatures(features::Doc{}), 0);
}

TEST(IndexJobs, StampsAreWholeSecondsInTheLocalZone) {
  {
    testsupport::ScopedTZ tz("UTC");
    std::string s = nowStamp();
    EXPECT_EQ(s.size(), 20u) << s;
    EXPECT_TRUE(s.ends_with("Z")) << s;
  }
  testsupport::ScopedTZ tz("XST-05:30");
  std::string s = nowStamp();
  EXPECT_EQ(s.size(), 25u) << s;
  EXPECT_TRUE(s.ends_with("+05:30")) << s;
}

class FeaturesHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VEMORA_LLM_KEY", "ANTHROPIC_API_KEY", "VEMORA_LLM_BASE_URL"}) {
      env_.unset(v);
    }
    root_ = *base::fs::realPath(dir_.path());
    ws_ = root_ + "/app";
    ASSERT_TRUE(base::fs::makeDirAll(ws_ + "/src/web"));
    ASSERT_TRUE(base::fs::makeDirAll(ws_ + "/src/db"));
    for (int i = 0; i < 6; ++i) {
      std::string n = std::to_string(i);
      std::ofstream(ws_ + "/src/web/page" + n + ".go") << "package web\n";
      std::ofstream(ws_ + "/src/db/store" + n + ".go") << "package db\n";
    }
    m_ = std::make_shared<workspace::Manager>(workspace::Manager{root_});
    server_ = NewServer(m_, kFeaturesToken, {}, nullptr);
    server_->Register(mux_);
  }
  base::http::ResponseRecorder call(const std::string& method, const std::string& path,
                                    const std::string& body = "") {
    base::http::Request r(method, path,
                          base::http::Headers{{"Authorization", "Bearer " + kFeaturesToken}}, body);
    base::http::ResponseRecorder w;
    mux_.serveHTTP(w, r);
    return w;
  }
  Value json(const std::string& method, const std::string& path, int status,
             const std::string& body = "") {
    auto w = call(method, path, body);
    EXPECT_EQ(w.code(), status) << method << " " << path << ": " << w.body();
    auto v = base::json::parse(w.body());
    return v ? *v : Value();
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir dir_{"features-http"};
  std::string root_, ws_;
  base::http::Mux mux_;
  std::shared_ptr<workspace::Manager> m_;
  std::unique_ptr<Server> server_;
};

TEST_F(FeaturesHttpTest, DeclareRefusals) {
  struct Case {
    const char* method;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"POST", "", 400, R"({"error":"bad_request","message":"id is required"})"},
      {"DELETE", "", 400, R"({"error":"bad_request","message":"id is required"})"},
      {"POST", "{}", 400, R"({"error":"bad_request","message":"id is required"})"},
      {"DELETE", "{}", 400, R"({"error":"bad_request","message":"id is required"})"},
      {"POST", R"({"id":7,"name":"x"})", 400,
       R"({"error":"bad_request","message":"id is required"})"},
      {"POST", R"([1])", 400, R"({"error":"bad_request","message":"id is required"})"},
      {"POST", R"({"id":"web"})", 400,
       R"({"error":"bad_request","message":"a declared feature needs a name"})"},
      {"POST", R"({"id":"web","name":"Web"})", 400,
       R"({"error":"bad_declaration","message":"feature \"web\" is new, so it needs members"})"},
  };
  for (const auto& c : cases) {
    auto w = call(c.method, "/workspaces/app/features/declare", c.body);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.body;
    EXPECT_EQ(w.body(), c.answer + "\n") << c.method << " " << c.body;
  }
  EXPECT_FALSE(base::fs::stat(features::docPath(ws_)));

  // Member names are matched without regard to case; others are ignored.
  Value saved = json("POST", "/workspaces/app/features/declare", 200,
                     R"({"ID":"web","Name":"Web","members":["src/web/page0.go"],"extra":1})");
  ASSERT_EQ(saved["features"].size(), 1u) << saved.dump();
  EXPECT_EQ(saved["features"][0]["source"], "declared");
  EXPECT_EQ(saved["features"][0]["members"], Value::array({"src/web/page0.go"}));
  auto stored = features::Load(ws_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(features::toJSON(*stored), saved);
}

TEST_F(FeaturesHttpTest, AFolderNamedLikeADeclaredFeatureKeepsItsFiles) {
  ASSERT_TRUE(base::fs::makeDirAll(ws_ + "/billing"));
  ASSERT_TRUE(base::fs::makeDirAll(ws_ + "/docs"));
  for (const char* f : {"a", "b", "c"}) {
    std::ofstream(ws_ + "/billing/" + f + ".ts") << "export const " << f << " = 1\n";
  }
  std::ofstream(ws_ + "/docs/notes.md") << "# notes\n";
  json("POST", "/workspaces/app/features/declare", 200,
       R"({"id":"billing","name":"Billing","members":["docs/notes.md"]})");

  Value doc = json("POST", "/workspaces/app/features?name=0", 200);
  Value billing = Value::array({"billing/a.ts", "billing/b.ts", "billing/c.ts"});
  std::vector<std::string> ids;
  for (const auto& f : doc["features"]) {
    ids.push_back(f["id"].get<std::string>());
    if (f["id"] == "billing") {
      EXPECT_EQ(f["source"], "declared");
      EXPECT_EQ(f["members"], Value::array({"docs/notes.md"}));
    }
    if (f["id"] == "billing-2") {
      EXPECT_EQ(f["source"], "inferred");
      EXPECT_EQ(f["members"], billing);
    }
  }
  EXPECT_NE(std::ranges::find(ids, "billing"), ids.end()) << doc.dump();
  EXPECT_NE(std::ranges::find(ids, "billing-2"), ids.end()) << doc.dump();
  auto stored = features::Load(ws_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(features::toJSON(*stored)["features"], doc["features"]);
  EXPECT_EQ(json("GET", "/workspaces/app/features/drift", 200)["drift"], Value::array())
      << "drift settles once the folder is named";
}

TEST_F(FeaturesHttpTest, AnUnreadableDocumentIsReported) {
  ASSERT_TRUE(base::fs::makeDirAll(ws_ + "/.vemora"));
  std::ofstream(features::docPath(ws_)) << "version: [unclosed\n";
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/workspaces/app/features"},
      {"POST", "/workspaces/app/features?name=0"},
      {"GET", "/workspaces/app/features/drift"},
      {"DELETE", "/workspaces/app/features/declare"},
  };
  for (const auto& [method, path] : routes) {
    Value v = json(method, path, 500, R"({"id":"web"})");
    EXPECT_EQ(v["error"], "features_unreadable") << method << " " << path;
  }
  // The job reports it in its record and the figure of long work comes back down.
  EXPECT_EQ(json("POST", "/workspaces/app/features/index", 202)["phase"], "surveying");
  Value rec;
  ASSERT_TRUE(testsupport::eventually([&] {
    rec = json("GET", "/workspaces/app/features/index", 200);
    return rec["phase"] == "error";
  })) << rec.dump();
  EXPECT_FALSE(rec.value("error", std::string()).empty());
  EXPECT_TRUE(rec.contains("finishedAt"));
  EXPECT_TRUE(testsupport::eventually([&] { return server_->Busy() == 0; }));
}

// Quitting must not wait for the model: closing the server ends the job's context, and the job
// still saves its survey, unnamed.
TEST_F(FeaturesHttpTest, ClosingTheServerEndsARunningJob) {
  testsupport::MessagesServer api;
  api.stall();
  m_->Env = base::Environment({{"VEMORA_LLM_KEY", "sk-test"}, {"VEMORA_LLM_BASE_URL", api.url()}});

  Value started = json("POST", "/workspaces/app/features/index", 202);
  EXPECT_EQ(started["phase"], "surveying");
  EXPECT_TRUE(started.contains("startedAt"));
  ASSERT_TRUE(testsupport::eventually([&] { return api.requests().size() == 1; }))
      << json("GET", "/workspaces/app/features/index", 200).dump();
  Value running = json("GET", "/workspaces/app/features/index", 200);
  EXPECT_EQ(running["phase"], "naming");
  EXPECT_EQ(server_->Busy(), 1);
  EXPECT_EQ(json("POST", "/workspaces/app/features/index", 200), running);

  server_->Close();
  EXPECT_EQ(server_->Busy(), 0);
  Value rec = json("GET", "/workspaces/app/features/index", 200);
  EXPECT_EQ(rec["phase"], "done") << rec.dump();
  EXPECT_EQ(rec["namedBy"], "none");
  EXPECT_NE(rec.value("note", std::string()).find("context canceled"), std::string::npos)
      << rec.dump();
  auto stored = features::Load(ws_);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->features.empty());
  EXPECT_EQ(rec["parts"], countFeatures(*stored));
  EXPECT_EQ(api.requests().size(), 1u);
}

}  // namespace
}  // namespace runner::httpapi
