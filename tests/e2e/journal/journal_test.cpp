// A real runner keeps its work journal in $HOME/.vemora: events in, folded and whole histories
// out, statistics, agent sessions from the home folder's logs, and room wakes recorded. Without a
// journal the event routes answer 503 while the session routes still work.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/json.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"

namespace {

constexpr const char* kToken = "journal-e2e-0123456789abcdef0123456789abcdef0123456789abcdef01";

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::tempDir("journal-e2e");
    home_ = dir_ + "/home";
    ASSERT_TRUE(base::fs::makeDirAll(home_));
    ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/fh/workspaces"));
    // One Claude Code session in the home folder, and a file beside it that is none.
    std::string project = home_ + "/.claude/projects/-work-app";
    ASSERT_TRUE(base::fs::makeDirAll(project));
    session_ = project + "/s1.jsonl";
    std::ofstream(session_)
        << R"({"type":"user","cwd":"/work/app","timestamp":"2026-03-01T10:00:00Z","message":{"role":"user","content":"hello there"}})"
        << "\n";
    std::ofstream(home_ + "/notes.jsonl") << "{}\n";
  }
  void TearDown() override {
    if (!dir_.empty()) (void)base::fs::removeAll(dir_);
  }
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + home_, "WORKSPACES_DIR=" + dir_ + "/fh/workspaces",
            "STAY_AWAKE_PATH=" + dir_ + "/awake.json",
            "USAGE_LEDGER_PATH=" + dir_ + "/usage.jsonl"};
  }
  static size_t count(const base::json::Value& v, const char* member) {
    return v.contains(member) ? v[member].size() : 9999;
  }
  void sessionRoutesAnswer(const testsupport::RunnerProcess& runner) {
    base::json::Value list = runner.json("GET", "/journal/sessions?limit=120", nullptr, 200);
    ASSERT_EQ(count(list, "sessions"), 1u);
    EXPECT_EQ(list["sessions"][0]["title"], "hello there");
    EXPECT_EQ(list["sessions"][0]["project"], "/work/app");
    base::json::Value said = runner.json(
        "GET", "/journal/sessions/said?path=" + base::http::queryEscape(session_), nullptr, 200);
    ASSERT_EQ(count(said, "said"), 1u);
    EXPECT_EQ(said["said"][0]["text"], "hello there");
    base::json::Value none = runner.json(
        "GET", "/journal/sessions/said?path=" + base::http::queryEscape(home_ + "/notes.jsonl"),
        nullptr, 404);
    EXPECT_EQ(none["message"], "no such agent session on this machine");
  }

  std::string dir_, home_, session_;
};

TEST_F(JournalTest, EventsStatsSessionsAndARoomWake) {
  testsupport::RunnerProcess runner(env(), kToken);
  ASSERT_TRUE(runner.healthy());
  const std::string note =
      R"({"id":"n1","at":"2026-03-01T10:00:00Z","source":"web","kind":"note","title":"Fix",)"
      R"("anchors":[{"kind":"file","path":"a.go"},{"kind":"file","path":"a.go"}],"status":)";
  auto open = runner.send("POST", "/journal/events", note + "\"open\"}");
  EXPECT_EQ(open.status, 201) << open.body;
  // A trailing blank after the one event is fine.
  auto done = runner.send("POST", "/journal/events", note + "\"done\"}\n  \n");
  EXPECT_EQ(done.status, 201) << done.body;
  auto batch = runner.send("POST", "/journal/events", note + "\"done\"}" + note + "\"done\"}");
  EXPECT_EQ(batch.status, 400);
  EXPECT_EQ(batch.body,
            R"({"error":"bad_request","message":"one event per request; batch is not supported"})"
            "\n");

  struct Case {
    std::string query;
    size_t events;
  };
  for (const Case& c : {Case{"", 1}, Case{"?history=1", 2}, Case{"?history=true", 1},
                        Case{"?history=01", 1}, Case{"?history=1&kind=x", 2}}) {
    base::json::Value got = runner.json("GET", "/journal/events" + c.query, nullptr, 200);
    EXPECT_EQ(count(got, "events"), c.events) << c.query;
  }
  base::json::Value folded = runner.json("GET", "/journal/events", nullptr, 200);
  EXPECT_EQ(folded["events"][0]["status"], "done");
  base::json::Value stats = runner.json("GET", "/journal/stats", nullptr, 200);
  EXPECT_EQ(base::json::encode(stats), R"({"byStatus":{"done":1},"byPath":{"a.go":2}})");

  sessionRoutesAnswer(runner);

  base::json::Value woke = runner.json("POST", "/rooms/t1/wake", {{"since", 42}}, 200);
  EXPECT_EQ(woke["ok"], true);
  base::json::Value rooms = runner.json("GET", "/journal/events?source=room", nullptr, 200);
  ASSERT_EQ(count(rooms, "events"), 1u);
  EXPECT_EQ(rooms["events"][0]["kind"], "note");
  EXPECT_EQ(rooms["events"][0]["title"], "room t1: something new from #42");
  EXPECT_EQ(rooms["events"][0]["id"], "room-wake-t1-16");
}

TEST_F(JournalTest, WithoutAJournalTheSessionRoutesStillAnswer) {
  // A file where the journal's folder should be: the journal cannot open.
  std::ofstream(home_ + "/.vemora") << "not a folder\n";
  testsupport::RunnerProcess runner(env(), kToken);
  ASSERT_TRUE(runner.healthy());
  const std::string off =
      R"({"error":"journal_disabled","message":"journal store is not configured"})"
      "\n";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/journal/events"}, {"POST", "/journal/events"}, {"GET", "/journal/stats"}}) {
    auto r = runner.send(method, path, method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, 503) << method << " " << path;
    EXPECT_EQ(r.body, off) << method << " " << path;
  }
  sessionRoutesAnswer(runner);
  // A wake is answered all the same, with nothing to record it in.
  EXPECT_EQ(runner.json("POST", "/rooms/t1/wake", {{"since", 1}}, 200)["ok"], true);
}

}  // namespace
