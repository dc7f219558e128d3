#include "runner/internal/journal/sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::journal {
namespace {

class SessionLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto roots = DefaultSessionRoots(home_.path());
    ASSERT_TRUE(roots);
    roots_ = *roots;
  }

  // Writes the lines and gives the file the modification time `mtime` (Unix seconds).
  std::string write(const std::string& path, const std::vector<std::string>& lines,
                    long mtime = 1'700'000'000) {
    std::filesystem::create_directories(base::fs::dirName(path));
    std::ofstream out(path, std::ios::binary);
    for (const auto& l : lines) out << l << "\n";
    out.close();
    struct utimbuf t {
      mtime, mtime
    };
    ::utime(path.c_str(), &t);
    return path;
  }
  std::string claude(const std::string& name, const std::vector<std::string>& lines,
                     long mtime = 1'700'000'000) {
    return write(roots_.claude + "/-home-me-shop/" + name + ".jsonl", lines, mtime);
  }
  const SessionInfo* find(const std::vector<SessionInfo>& list, const std::string& path) {
    for (const auto& s : list) {
      if (s.path == path) return &s;
    }
    return nullptr;
  }

  testsupport::TempDir home_;
  SessionRoots roots_;
};

TEST_F(SessionLogsTest, RootsLieInTheHomeFolder) {
  EXPECT_EQ(roots_.claude, home_.path() + "/.claude/projects");
  EXPECT_EQ(roots_.codex, home_.path() + "/.codex/sessions");
}

TEST_F(SessionLogsTest, ClaudeEntries) {
  std::string longText(121, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string title, project, branch, model;
    int64_t context = 0;
  };
  std::vector<Case> cases = {
      {"ai title before cwd",
       {R"({"type":"ai-title","aiTitle":"  Fix   the\nlogin "})", R"({"cwd":"/home/me/shop"})"},
       "Fix the login",
       "",
       "",
       "",
       0},
      {"wrapper first",
       {R"({"type":"user","cwd":"/w","gitBranch":"main","message":{"role":"user","content":"<command-name>/clear</command-name>"}})",
        R"({"type":"user","isMeta":true,"message":{"role":"user","content":"meta"}})",
        R"({"type":"user","message":{"role":"user","content":[{"type":"image"},{"type":"text","text":"Make it fast"}]}})",
        R"({"type":"assistant","message":{"model":"m-1","usage":{"input_tokens":3,"cache_read_input_tokens":4,"cache_creation_input_tokens":5}}})"},
       "Make it fast",
       "/w",
       "main",
       "m-1",
       12},
      {"121 characters",
       {R"({"type":"ai-title","aiTitle":")" + longText + R"("})"},
       std::string(120, 'x') + "…",
       "",
       "",
       "",
       0},
      {"120 characters",
       {R"({"type":"ai-title","aiTitle":")" + std::string(120, 'y') + R"("})"},
       std::string(120, 'y'),
       "",
       "",
       "",
       0},
      {"bad member types pass the line over",
       {R"({"type":"user","isMeta":"no","cwd":"/x","message":{"role":"user","content":"skipped"}})",
        R"({"type":"user","message":{"role":"user","content":"  kept  "}})"},
       "kept",
       "",
       "",
       "",
       0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string path = claude("s" + std::to_string(i), c.lines);
    auto list = ListSessions(roots_.claude, roots_.codex, "", 0);
    const SessionInfo* s = find(list, path);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->agent, "claude") << c.name;
    EXPECT_EQ(s->id, "s" + std::to_string(i)) << c.name;
    EXPECT_EQ(s->title, c.title) << c.name;
    EXPECT_EQ(s->project, c.project) << c.name;
    EXPECT_EQ(s->branch, c.branch) << c.name;
    EXPECT_EQ(s->model, c.model) << c.name;
    EXPECT_EQ(s->context, c.context) << c.name;
  }
}

TEST_F(SessionLogsTest, OnlyFilesOneFolderDownAreClaudeSessions) {
  write(roots_.claude + "/top.jsonl", {R"({"type":"ai-title","aiTitle":"root"})"});
  std::filesystem::create_directories(roots_.claude + "/p/folder.jsonl");
  write(roots_.claude + "/p/deeper/d.jsonl", {R"({"type":"ai-title","aiTitle":"deep"})"});
  std::string good = claude("good", {R"({"type":"ai-title","aiTitle":"good"})"});
  auto list = ListSessions(roots_.claude, roots_.codex, "", 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, good);
}

TEST_F(SessionLogsTest, CodexEntries) {
  std::string deep = write(
      roots_.codex + "/2026/03/rollout-a.jsonl",
      {R"({"type":"session_meta","payload":{"id":"sid","cwd":"/c","git":{"branch":"dev"}}})",
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<env>x</env>"},{"type":"input_text","text":"first words"}]}})",
       R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":42},"model_context_window":1000}}})"});
  std::string bare = write(
      roots_.codex + "/rollout-b.jsonl",
      {R"({"type":"event_msg","payload":{"type":"user_message","message":"# AGENTS.md rules"}})",
       R"({"type":"event_msg","payload":{"type":"user_message","message":"Ship it"}})"});
  write(roots_.codex + "/other.jsonl", {R"({"type":"session_meta","payload":{"id":"no"}})"});
  auto list = ListSessions(roots_.claude, roots_.codex, "", 0);
  ASSERT_EQ(list.size(), 2u);
  const SessionInfo* a = find(list, deep);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->id, "sid");
  EXPECT_EQ(a->project, "/c");
  EXPECT_EQ(a->branch, "dev");
  EXPECT_EQ(a->title, "first words");
  EXPECT_EQ(a->context, 42);
  EXPECT_EQ(a->window, 1000);
  const SessionInfo* b = find(list, bare);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->id, "rollout-b");
  EXPECT_EQ(b->title, "Ship it");
}

TEST_F(SessionLogsTest, OrderFilterAndLimit) {
  std::string older = claude("a", {R"({"cwd":"/home/me/shop"})"}, 1'700'000'000);
  std::string z = claude("z", {R"({"cwd":"/home/me/other"})"}, 1'700'000'500);
  std::string y = claude("y", {R"({"cwd":"/home/me/shop"})"}, 1'700'000'500);
  auto all = ListSessions(roots_.claude, roots_.codex, "", 0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].path, y);
  EXPECT_EQ(all[1].path, z);
  EXPECT_EQ(all[2].path, older);
  EXPECT_EQ(ListSessions(roots_.claude, roots_.codex, "/home/me/shop", 0).size(), 2u);
  EXPECT_TRUE(ListSessions(roots_.claude, roots_.codex, "/home/me/shop/", 0).empty());
  EXPECT_TRUE(ListSessions(roots_.claude, roots_.codex, "/HOME/me/shop", 0).empty());
  EXPECT_EQ(ListSessions(roots_.claude, roots_.codex, "", 1).size(), 1u);
  for (int i = 0; i < 55; ++i) claude("n" + std::to_string(i), {"{}"});
  EXPECT_EQ(ListSessions(roots_.claude, roots_.codex, "", 0).size(), 50u);
  EXPECT_EQ(ListSessions(roots_.claude, roots_.codex, "", -1).size(), 50u);
  EXPECT_TRUE(ListSessions(home_.path() + "/none", home_.path() + "/none", "", 0).empty());
}

TEST_F(SessionLogsTest, AChangedLogIsReadAgainAndAnUnchangedOneIsNot) {
  std::string path = claude("c", {R"({"type":"ai-title","aiTitle":"one"})"}, 1'700'000'000);
  EXPECT_EQ(ListSessions(roots_.claude, roots_.codex, "", 0).at(0).title, "one");
  // The same size and time: the cached entry stands.
  write(path, {R"({"type":"ai-title","aiTitle":"two"})"}, 1'700'000'000);
  EXPECT_EQ(ListSessions(roots_.claude, roots_.codex, "", 0).at(0).title, "one");
  write(path, {R"({"type":"ai-title","aiTitle":"two"})"}, 1'700'000'009);
  EXPECT_EQ(ListSessions(roots_.claude, roots_.codex, "", 0).at(0).title, "two");
  write(path, {R"({"type":"ai-title","aiTitle":"three!"})"}, 1'700'000'009);
  EXPECT_EQ(ListSessions(roots_.claude, roots_.codex, "", 0).at(0).title, "three!");
}

TEST_F(SessionLogsTest, SaidKeepsHumanTurnsOnly) {
  std::string path = claude(
      "said",
      {R"({"type":"user","timestamp":"2026-03-01T10:00:00.500+02:00","message":{"role":"user","content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]}})",
       R"({"type":"user","message":{"role":"user","content":"<b>bold</b> dropped"}})",
       R"({"type":"user","timestamp":"2026-03-01T08:00:01Z","message":{"role":"user","content":"<a b> is human"}})",
       R"({"type":"user","message":{"role":"user","content":"[Request interrupted by user]"}})",
       R"({"type":"user","message":{"role":"user","content":"Caveat: the messages below"}})",
       R"({"type":"user","isSidechain":true,"message":{"role":"user","content":"side"}})",
       R"({"type":"user","timestamp":12,"message":{"role":"user","content":"bad time"}})",
       R"({"type":"event_msg","timestamp":"2026-03-01T09:00:00-05:30","payload":{"type":"user_message","message":"codex turn"}})",
       R"({"type":"user","message":{"role":"user","content":"no time"}})"});
  auto said = SessionSaid(path, 0);
  ASSERT_TRUE(said);
  std::vector<std::string> lines;
  for (const auto& s : *said) lines.push_back(base::json::encode(s.toJSON()));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"at":"2026-03-01T10:00:00.5+02:00","text":"one\ntwo"})",
                       R"({"at":"2026-03-01T08:00:01Z","text":"\u003ca b\u003e is human"})",
                       R"({"at":"2026-03-01T09:00:00-05:30","text":"codex turn"})",
                       R"({"at":"0001-01-01T00:00:00Z","text":"no time"})"}));
  EXPECT_EQ(SessionSaid(path, 3)->size(), 3u);
  EXPECT_FALSE(SessionSaid(home_.path() + "/missing.jsonl", 0));
}

TEST_F(SessionLogsTest, SaidCountsFallBackTo500) {
  std::vector<std::string> lines;
  for (int i = 0; i < 600; ++i) {
    lines.push_back(R"({"type":"user","message":{"role":"user","content":"t)" + std::to_string(i) +
                    R"("}})");
  }
  lines.insert(lines.begin() + 10, std::string(5u << 20, 'x'));  // an over-long line
  std::string path = claude("many", lines);
  for (int64_t n : {0, 1000, -1}) {
    auto said = SessionSaid(path, n);
    ASSERT_TRUE(said);
    ASSERT_EQ(said->size(), 500u) << n;
    EXPECT_EQ(said->front().text, "t100");
  }
  auto three = SessionSaid(path, 3);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ(three->back().text, "t599");
}

TEST_F(SessionLogsTest, LastActivityIsLocalWithoutAZeroFraction) {
  testsupport::ScopedEnv tz;
  tz.set("TZ", "UTC");
  ::tzset();
  SessionInfo s;
  s.lastActivity = base::SysTime(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(s.toJSON()["lastActivity"], "2023-11-14T22:13:20Z");
  s.lastActivity += std::chrono::milliseconds(250);
  EXPECT_EQ(s.toJSON()["lastActivity"], "2023-11-14T22:13:20.25Z");
}

}  // namespace
}  // namespace runner::journal
