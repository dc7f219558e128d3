// A real runner indexes its workspace folders with the stand-in embedding program, searches them
// across scripts and within a workspace group, and answers questions without a model, keeping
// each question in the assistant's memory.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"

namespace {

constexpr const char* kToken = "recall-e2e-0123456789abcdef0123456789abcdef0123456789abcdef01234";

class RecallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::tempDir("recall-e2e");
    home_ = dir_ + "/home";
    ws_ = dir_ + "/fh/workspaces";
    ASSERT_TRUE(base::fs::makeDirAll(home_));
    write(ws_ + "/app/notes/office.txt", "The Moscow office opens in spring.\n");
    write(ws_ + "/app/src/map.ts", "export function lodLayer() { return 'map'; }\n");
    write(ws_ + "/lib/README.md", "lodLayer helpers for the map library\n");
    write(ws_ + "/other/plan.txt", "lodLayer plan that belongs to no group\n");
    write(dir_ + "/fh/groups.json", R"({"assignments":{"app":"maps","lib":"maps"}})");
  }
  void TearDown() override {
    if (!dir_.empty()) (void)base::fs::removeAll(dir_);
  }
  static void write(const std::string& path, std::string_view text) {
    ASSERT_TRUE(base::fs::makeDirAll(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(base::fs::writeFileAtomic(path, text, 0644));
  }
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + home_,
            "WORKSPACES_DIR=" + ws_,
            "STAY_AWAKE_PATH=" + dir_ + "/awake.json",
            "USAGE_LEDGER_PATH=" + dir_ + "/usage.jsonl",
            "RECALL_DIR=" + dir_ + "/index",
            std::string("RECALL_EMBED_BIN=") + FAKE_EMBED_BIN};
  }
  static std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::set<std::string> refs(const base::json::Value& answer, const char* key = "ref") {
    std::set<std::string> out;
    for (const auto& c : answer["chunks"]) out.insert(c[key].get<std::string>());
    return out;
  }
  // Reindexes and waits until the index holds the documents and has stopped indexing.
  void reindex(const testsupport::RunnerProcess& runner, int docs) {
    auto r = runner.send("POST", "/recall/reindex");
    ASSERT_EQ(r.status, 202);
    ASSERT_EQ(r.body, "{\"status\":\"reindexing\"}\n");
    // The stand-in embedder is a script: on a busy machine a pass may take a while.
    for (int i = 0; i < 1200; ++i) {
      auto s = runner.json("GET", "/recall/status", nullptr, 200);
      if (s["docs"] == docs && s["indexing"] == false && s["vector_ready"] == true) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the index did not settle at " << docs << " documents";
  }

  std::string dir_, home_, ws_;
};

TEST_F(RecallTest, IndexSearchWithinAGroupAndAsk) {
  testsupport::RunnerProcess runner(env(), kToken);
  ASSERT_TRUE(runner.healthy());
  reindex(runner, 4);
  base::json::Value status = runner.json("GET", "/recall/status", nullptr, 200);
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"docs", "chunks", "embedded", "model", "updated_at",
                                            "vector_ready", "indexing", "last_error"}));
  EXPECT_EQ(status["model"], "multilingual-e5-small-q8_0");
  EXPECT_TRUE(base::fs::stat(dir_ + "/index/manifest.json"));

  // The Russian spelling finds the Latin one.
  auto moscow = runner.json("POST", "/recall", {{"query", "москва"}, {"limit", 3}}, 200);
  ASSERT_FALSE(moscow["chunks"].empty()) << moscow;
  EXPECT_EQ(moscow["chunks"][0]["ref"], "notes/office.txt");

  // Vector neighbours join the lexical hits, so other files may follow; the group's search never
  // leaves its workspaces.
  auto all = runner.json("POST", "/recall", {{"query", "lodLayer"}, {"limit", 10}}, 200);
  std::set<std::string> allRefs = refs(all);
  for (const char* ref : {"src/map.ts", "README.md", "plan.txt"}) {
    EXPECT_TRUE(allRefs.contains(ref)) << ref;
  }
  auto group =
      runner.json("POST", "/recall", {{"query", "lodLayer"}, {"limit", 10}, {"ws", "app"}}, 200);
  std::set<std::string> groupRefs = refs(group);
  EXPECT_TRUE(groupRefs.contains("src/map.ts"));
  EXPECT_TRUE(groupRefs.contains("README.md"));
  EXPECT_FALSE(groupRefs.contains("plan.txt"));
  for (const auto& c : group["chunks"]) EXPECT_EQ(c["source"], "files");

  auto bad = runner.send("POST", "/recall", R"({"query":"x","ws":"../etc"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(
      bad.body,
      R"x({"error":"bad_request","message":"workspace id must match [A-Za-z0-9._-]+ (no path separators)"})x"
      "\n");
  auto terms = runner.send("GET", "/recall/terms?limit=abc");
  EXPECT_EQ(terms.status, 200);
  EXPECT_NE(terms.body.find("\"prompt\":"), std::string::npos);

  // Two reindexes in a row are both accepted at once.
  EXPECT_EQ(runner.send("POST", "/recall/reindex").status, 202);
  EXPECT_EQ(runner.send("POST", "/recall/reindex").status, 202);
  reindex(runner, 4);

  // Without a service token there is no model: chunks and trace, no answer.
  auto asked = runner.json("POST", "/ask", {{"question", "where is lodLayer"}}, 200);
  EXPECT_EQ(asked["question"], "where is lodLayer");
  EXPECT_FALSE(asked.contains("answer"));
  EXPECT_FALSE(asked["trace"].empty());
  EXPECT_TRUE(refs(asked, "Ref").contains("src/map.ts")) << asked;
  std::string memory = readAll(home_ + "/.vemora/memory.jsonl");
  EXPECT_NE(memory.find("asked: where is lodLayer"), std::string::npos) << memory;
  // The memory routes have their service now.
  EXPECT_EQ(runner.send("GET", "/memory").status, 200);
}

TEST_F(RecallTest, AFileWrittenThroughTheRunnerIsFoundAfterAReindex) {
  testsupport::RunnerProcess runner(env(), kToken);
  ASSERT_TRUE(runner.healthy());
  reindex(runner, 4);
  auto put = runner.send("PUT", "/workspaces/other/files/zebra.txt", "zebracorn sightings");
  ASSERT_LT(put.status, 300) << put.body;
  reindex(runner, 5);
  auto found = runner.json("POST", "/recall", {{"query", "zebracorn"}}, 200);
  ASSERT_FALSE(found["chunks"].empty());
  EXPECT_EQ(found["chunks"][0]["ref"], "zebra.txt");
}

// The first pass runs at start with nobody waiting for it: when it fails, the status says why.
TEST_F(RecallTest, AFailedFirstPassShowsInTheStatus) {
  // A file where the index folder would be made.
  write(dir_ + "/index", "not a folder");
  testsupport::RunnerProcess runner(env(), kToken);
  ASSERT_TRUE(runner.healthy());
  base::json::Value status;
  for (int i = 0; i < 1200; ++i) {
    status = runner.json("GET", "/recall/status", nullptr, 200);
    if (!status["last_error"].get<std::string>().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(status["last_error"].get<std::string>().starts_with("save index: "))
      << base::json::encode(status);
  EXPECT_NE(status["last_error"].get<std::string>().find(dir_ + "/index"), std::string::npos)
      << base::json::encode(status);
  // What the pass found is searchable all the same.
  EXPECT_EQ(status["docs"], 4);
}

}  // namespace
