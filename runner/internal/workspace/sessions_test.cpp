#include "runner/internal/workspace/sessions.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "tests/support/tempdir.h"

namespace runner::workspace {
namespace {

using namespace std::chrono_literals;
const base::SysTime T0 = base::SysTime{} + std::chrono::hours(24 * 365 * 50);

terminal::LiveInfo live(std::string sid, std::string cmd, base::SysTime started,
                        base::SysTime last = {}) {
  terminal::LiveInfo l;
  l.sid = std::move(sid);
  l.cmd = std::move(cmd);
  l.started = started;
  l.lastOutput = last;
  return l;
}

terminal::Record record(std::string sid, std::string cmd, base::SysTime started,
                        std::optional<base::SysTime> ended) {
  terminal::Record r;
  r.sid = std::move(sid);
  r.cmd = std::move(cmd);
  r.started = started;
  r.ended = ended;
  r.reason = "exit";
  return r;
}

std::vector<std::string> ids(const std::vector<SessionEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.kind + ":" + r.agent + ":" + r.id);
  return out;
}

TEST(MergeSessions, MergesAndSorts) {
  std::vector<terminal::LiveInfo> l = {live("L1", "claude", T0, T0 + 10s),
                                       live("L2", "box", T0 + 5s)};
  std::vector<terminal::Record> recs = {record("L1", "claude", T0, T0 + 1s),
                                        record("R1", "shell", T0 + 1s, T0 + 7s),
                                        record("R2", "grok", T0 + 2s, std::nullopt)};
  AgentConversation a;
  a.agent = "codex";
  a.id = "C1";
  a.lastActivity = T0 + 5s;
  auto rows = mergeSessions(l, recs, {a}, 0);
  EXPECT_EQ(ids(rows),
            (std::vector<std::string>{"shell:claude:L1", "record:shell:R1", "shell:shell:L2",
                                      "agent:codex:C1", "record:grok:R2"}));
  EXPECT_EQ(ids(mergeSessions(l, recs, {a}, 2)).size(), 2u);
  EXPECT_EQ(ids(mergeSessions(l, recs, {a}, -3)).size(), 5u);
  EXPECT_TRUE(mergeSessions({}, {}, {}, 0).empty());

  auto j = rows[0].toJSON();
  EXPECT_EQ(j["live"], true);
  EXPECT_FALSE(j.contains("attached"));
  EXPECT_FALSE(j.contains("title"));
  EXPECT_TRUE(j.contains("lastActivity"));
  EXPECT_EQ(rows[1].toJSON()["reason"], "exit");
}

TEST(AgentConversations, TheBoundSourceReadsTheAgentLogsOfTheFolder) {
  testsupport::TempDir home;
  const std::string folder = "/home/me/shop";
  const long base = 1'700'000'000;
  auto log = [&](const std::string& name, const std::string& cwd, long mtime) {
    std::string dir = home.path() + "/claude/-home-me-shop";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + name + ".jsonl";
    std::ofstream(path) << R"({"type":"ai-title","aiTitle":"t )" << name << R"(","cwd":")" << cwd
                        << "\"}\n";
    struct utimbuf t {
      mtime, mtime
    };
    ::utime(path.c_str(), &t);
  };
  for (int i = 0; i < 20; ++i) {
    log("c" + std::to_string(100 + i), folder, base + 100 - i);
  }
  log("elsewhere", "/home/me/other", base + 500);
  SessionRootsSource saved = sessionRoots;
  sessionRoots = [&home]() -> base::Result<journal::SessionRoots> {
    return journal::SessionRoots{home.path() + "/claude", home.path() + "/codex"};
  };

  const base::SysTime t0 = base::SysTime(std::chrono::seconds(base));
  std::vector<terminal::LiveInfo> l = {live("L1", "claude", t0, t0 + 100s),
                                       live("L2", "sh", t0 + 50s), live("L3", "sh", t0 + 10s)};
  std::vector<terminal::Record> recs;
  for (int i = 0; i < 10; ++i)
    recs.push_back(record("R" + std::to_string(i), "sh", t0, t0 + 1s * i));
  auto agents = agentConversations(folder, 5);
  sessionRoots = saved;

  ASSERT_EQ(agents.size(), 5u);
  EXPECT_EQ(agents[0].id, "c100");
  EXPECT_EQ(agents[0].title, "t c100");
  EXPECT_EQ(agents[0].project, folder);
  // The live row comes first on an equal last activity.
  EXPECT_EQ(ids(mergeSessions(l, recs, agents, 5)),
            (std::vector<std::string>{"shell:claude:L1", "agent:claude:c100", "agent:claude:c101",
                                      "agent:claude:c102", "agent:claude:c103"}));
}

}  // namespace
}  // namespace runner::workspace
