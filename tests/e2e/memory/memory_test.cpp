// A real runner keeps the companion's memory where MEMORY_LEDGER_PATH says, promotes journal
// decisions into a workspace's decision records, and answers 503 for what it could not open.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"

namespace {

constexpr const char* kToken = "memory-e2e-0123456789abcdef0123456789abcdef0123456789abcdef0123";

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::tempDir("memory-e2e");
    home_ = dir_ + "/home";
    ASSERT_TRUE(base::fs::makeDirAll(home_));
    ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/fh/workspaces/app"));
  }
  void TearDown() override {
    if (!dir_.empty()) (void)base::fs::removeAll(dir_);
  }
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + home_,
            "WORKSPACES_DIR=" + dir_ + "/fh/workspaces",
            "STAY_AWAKE_PATH=" + dir_ + "/awake.json",
            "USAGE_LEDGER_PATH=" + dir_ + "/usage.jsonl",
            "MEMORY_LEDGER_PATH=" + dir_ + "/ledger/memory.jsonl"};
  }
  static std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_, home_;
};

TEST_F(MemoryTest, CompanionMemoryAndAPromotedDecision) {
  testsupport::RunnerProcess runner(env(), kToken);
  ASSERT_TRUE(runner.healthy());

  auto posted = runner.send("POST", "/companion/memory",
                            R"({"kind":"fact","fact":"the index is SQLite","source":"app"})");
  ASSERT_EQ(posted.status, 201) << posted.body;
  auto entry = *base::json::parse(posted.body);
  base::json::Value listed = runner.json("GET", "/companion/memory?kind=fact", nullptr, 200);
  ASSERT_EQ(listed["entries"].size(), 1u);
  EXPECT_EQ(listed["entries"][0], entry);
  EXPECT_NE(readAll(dir_ + "/ledger/memory.jsonl").find("the index is SQLite"), std::string::npos);
  auto bad = runner.send("GET", "/companion/memory?limit=0");
  EXPECT_EQ(bad.status, 400);
  // The assistant memory reaches the server with the ask loop, which the search index brings.
  auto memory = runner.send("GET", "/memory");
  EXPECT_EQ(memory.status, 200) << memory.body;

  auto event = runner.send(
      "POST", "/journal/events",
      R"({"id":"d1","at":"2026-03-01T10:00:00Z","source":"web","kind":"decision",)"
      R"("title":"Кэш в SQLite: почему — да","anchors":[{"kind":"file","path":"src/index.cpp"}],)"
      R"("decision":{"why":"one file","alternatives":"a server","risks":"one writer"}})");
  ASSERT_EQ(event.status, 201) << event.body;
  base::json::Value promoted =
      runner.json("POST", "/workspaces/app/decisions/d1/promote", nullptr, 200);
  std::string records = dir_ + "/fh/workspaces/app/.vemora/decisions";
  std::string path = promoted["path"];
  EXPECT_EQ(base::fs::baseName(path), "0001-kesh-v-sqlite-pochemu-da.md");
  std::string text = readAll(path);
  EXPECT_TRUE(text.starts_with("---\nid: \"0001\"\njournalId: d1\n")) << text;
  EXPECT_TRUE(text.ends_with("## Что отвергли\n\na server\n\n## Чем платим\n\none writer\n"))
      << text;
  auto index = base::json::parse(readAll(records + "/index.json"));
  ASSERT_TRUE(index && index->is_array());
  ASSERT_EQ(index->size(), 1u);
  EXPECT_EQ((*index)[0]["file"], "0001-kesh-v-sqlite-pochemu-da.md");
  base::json::Value again =
      runner.json("POST", "/workspaces/app/decisions/d1/promote", nullptr, 200);
  EXPECT_EQ(again["path"], path);
  base::json::Value list = runner.json("GET", "/workspaces/app/decisions", nullptr, 200);
  ASSERT_EQ(list["decisions"].size(), 1u);
  EXPECT_EQ(list["decisions"][0]["journalId"], "d1");
  auto missing = runner.send("POST", "/workspaces/app/decisions/nope/promote");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body,
            R"({"error":"promote_failed","message":"no decision with id nope in the journal"})"
            "\n");
}

TEST_F(MemoryTest, WithoutJournalOrMemoryStore) {
  // Files where the folders should be: neither the journal nor the memory store opens.
  std::ofstream(home_ + "/.vemora") << "not a folder\n";
  std::ofstream(dir_ + "/ledger") << "not a folder\n";
  testsupport::RunnerProcess runner(env(), kToken);
  ASSERT_TRUE(runner.healthy());
  auto promote = runner.send("POST", "/workspaces/app/decisions/d1/promote");
  EXPECT_EQ(promote.status, 503);
  EXPECT_EQ(promote.body,
            R"({"error":"journal_disabled","message":"this runner has no journal to promote from"})"
            "\n");
  EXPECT_EQ(runner.send("POST", "/workspaces/gone/decisions/d1/promote").status, 404);
  auto memory = runner.send("GET", "/companion/memory");
  EXPECT_EQ(memory.status, 503);
  EXPECT_EQ(memory.body,
            R"({"error":"memory_unavailable","message":"local memory store is not configured"})"
            "\n");
}

}  // namespace
