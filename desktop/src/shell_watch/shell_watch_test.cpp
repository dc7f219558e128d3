#include "desktop/src/shell_watch/shell_watch.h"

#include <gtest/gtest.h>

#include <set>

#include "desktop/src/shell/headless_app.h"

namespace desktop::shell_watch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

LiveShell row(std::string sid, bool waiting, bool attached = false) {
  LiveShell s;
  s.sid = std::move(sid);
  s.waiting = waiting;
  s.attached = attached;
  return s;
}

// One poll: the rows, seconds since the start, quiet or not, and the sids announced.
struct Poll {
  std::vector<LiveShell> rows;
  int at;
  bool quiet;
  std::vector<std::string> announced;
};

std::vector<std::string> sids(const std::vector<LiveShell>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.sid);
  return out;
}

TEST(ShellWatch, AnnouncesEachWaitingSpellOnceByTheRules) {
  struct Case {
    const char* name;
    std::vector<Poll> polls;
  };
  const std::vector<Case> cases = {
      {"the first read announces nothing, also while they keep waiting",
       {{{row("a", true), row("b", true)}, 0, true, {}},
        {{row("a", true), row("b", true)}, 4, false, {}},
        {{row("a", true), row("b", true)}, 8, false, {}}}},
      {"a new wait after the first read is announced once",
       {{{row("a", false)}, 0, true, {}},
        {{row("a", true)}, 4, false, {"a"}},
        {{row("a", true)}, 8, false, {}}}},
      {"waiting again 5 minutes after the notice: nothing for the whole spell",
       {{{row("a", false)}, 0, true, {}},
        {{row("a", true)}, 4, false, {"a"}},
        {{row("a", false)}, 100, false, {}},
        {{row("a", true)}, 304, false, {}},
        {{row("a", true)}, 1000, false, {}}}},
      {"waiting again 10 minutes after the notice is announced",
       {{{row("a", false)}, 0, true, {}},
        {{row("a", true)}, 4, false, {"a"}},
        {{row("a", false)}, 100, false, {}},
        {{row("a", true)}, 604, false, {"a"}}}},
      {"exactly 600 s after the notice is due",
       {{{row("a", false)}, 0, true, {}},
        {{row("a", true)}, 10, false, {"a"}},
        {{row("a", false)}, 20, false, {}},
        {{row("a", true)}, 610, false, {"a"}}}},
      {"599 s after the notice is not",
       {{{row("a", false)}, 0, true, {}},
        {{row("a", true)}, 10, false, {"a"}},
        {{row("a", false)}, 20, false, {}},
        {{row("a", true)}, 609, false, {}}}},
      {"a spell that begins attached stays silent after the viewer leaves",
       {{{row("a", false)}, 0, true, {}},
        {{row("a", true, true)}, 4, false, {}},
        {{row("a", true, false)}, 8, false, {}}}},
      {"gone and back waiting is new",
       {{{row("a", false)}, 0, true, {}},
        {{row("a", true)}, 4, false, {"a"}},
        {{}, 8, false, {}},
        {{row("a", true)}, 12, false, {"a"}}}},
      {"list order, twice the same sid: the later row's entry is kept",
       {{{}, 0, true, {}},
        {{row("b", true), row("a", true), row("b", false)}, 4, false, {"b", "a"}},
        // The kept entry is the later row's: not waiting, never announced.
        {{row("b", true)}, 8, false, {"b"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellWatch watch;
    Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < c.polls.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& p = c.polls[i];
      auto due = track_waiting_sessions(watch, p.rows, t0 + std::chrono::seconds(p.at), p.quiet);
      EXPECT_EQ(sids(due), p.announced);
      EXPECT_EQ(watch.size(), [&] {
        std::set<std::string> u;
        for (const auto& r : p.rows) u.insert(r.sid);
        return u.size();
      }());
    }
  }
}

TEST(ShellWatch, ANoticeFromTheFutureCountsAsJustNow) {
  ShellWatch watch;
  Clock::time_point t0 = Clock::now();
  watch["a"] = {t0 + 100s, false};
  EXPECT_TRUE(track_waiting_sessions(watch, {row("a", true)}, t0, false).empty());
}

TEST(ShellWatch, NotificationTextsByKind) {
  struct Case {
    std::string cmd;
    std::string scope;
    std::string title;
    std::string place;
  };
  const std::vector<Case> cases = {
      {"claude", "w1", "Claude Code is waiting for you", " in w1"},
      {"codex", "", "Codex is waiting for you", ""},
      {"box", "w2", "Box is waiting for you", " in w2"},
      {"shell", "", "A shell is waiting for you", ""},
      {"Claude", "", "A shell is waiting for you", ""},
      {"claude ", "", "A shell is waiting for you", ""},
  };
  for (const auto& c : cases) {
    shell::HeadlessApp app{shell::Builder{}, shell::AppConfig{}};
    LiveShell s = row("x", true);
    s.cmd = c.cmd;
    s.scope = c.scope;
    notify_session_waiting(app, s);
    auto n = app.notifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].title, c.title);
    EXPECT_EQ(n[0].body, "It stopped on a question" + c.place +
                             ". Open it with the palette (Terminals), or ignore this \u2014 it "
                             "keeps waiting.");
    EXPECT_EQ(n[0].sound, "mox-pop");
  }
  shell::HeadlessApp refusing{shell::Builder{}, shell::AppConfig{}};
  refusing.setNotifyError("no daemon");
  notify_session_waiting(refusing, row("x", true));
  EXPECT_TRUE(refusing.notifications().empty());
}

}  // namespace
}  // namespace desktop::shell_watch
