#include "runner/internal/agenthub/agenthub.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "base/fs.h"
#include "tests/support/fake_tools.h"
#include "tests/support/link_swap.h"
#include "tests/support/tempdir.h"

namespace runner::agenthub {
namespace {

using namespace std::chrono_literals;
using testsupport::readText;

// 2026-12-15T18:20:05Z and 123456789 ns.
const base::SysTime kAt = base::SysTime(1797358805s) + 123456789ns;

class Hub : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = tmp_ / ".agent-hub";
    ASSERT_TRUE(base::fs::makeDirAll(hub_));
  }
  testsupport::TempDir tmp_;
  std::string hub_;
};

TEST_F(Hub, PostAppendsOneLiteralLinePerMessage) {
  auto m = Post(hub_, "design", "claude-chat", "say", "use <b> & \"quotes\"\n", kAt);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, "m-1797358805-56789");
  EXPECT_EQ(m->at, "2026-12-15T18:20:05Z");
  EXPECT_EQ(m->text, "use <b> & \"quotes\"\n");
  ASSERT_TRUE(Post(hub_, "design", "human", "ask", "  next?  ", kAt + 1s));

  EXPECT_EQ(
      readText(roomLog(hub_, "design")),
      R"({"id":"m-1797358805-56789","at":"2026-12-15T18:20:05Z","room":"design","from":"claude-chat","kind":"say","text":"use <b> & \"quotes\"\n"})"
      "\n"
      R"({"id":"m-1797358806-56789","at":"2026-12-15T18:20:06Z","room":"design","from":"human","kind":"ask","text":"  next?  "})"
      "\n");
  auto dir = base::fs::stat(roomDir(hub_, "design"));
  auto log = base::fs::stat(roomLog(hub_, "design"));
  ASSERT_TRUE(dir && log);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(dir->mode, 0755u & ~mask);
  EXPECT_EQ(log->mode, 0644u & ~mask);

  auto thread = Thread(hub_, "design");
  ASSERT_TRUE(thread);
  ASSERT_EQ(thread->size(), 2u);
  EXPECT_EQ((*thread)[0].text, "use <b> & \"quotes\"\n");
  EXPECT_EQ((*thread)[1].kind, "ask");
}

TEST_F(Hub, RefusedPostsWriteNothing) {
  struct Case {
    const char* room;
    const char* kind;
    const char* text;
    const char* error;
  } cases[] = {
      {"", "say", "hi", "empty name"},
      {"a b", "say", "hi", R"(bad name "a b" — only letters, digits, '-' and '_' allowed)"},
      {"a.b", "say", "hi", R"(bad name "a.b" — only letters, digits, '-' and '_' allowed)"},
      {"..", "say", "hi", R"(bad name ".." — only letters, digits, '-' and '_' allowed)"},
      {"a/b", "say", "hi", R"(bad name "a/b" — only letters, digits, '-' and '_' allowed)"},
      {"ok", "say", " \n\t", "nothing to say"},
      {"ok", "note", "hi", R"(unknown kind "note")"},
      {"ok", "Say", "hi", R"(unknown kind "Say")"},
  };
  for (const auto& c : cases) {
    auto m = Post(hub_, c.room, "human", c.kind, c.text, kAt);
    ASSERT_FALSE(m) << c.room;
    EXPECT_EQ(m.error().message(), c.error);
  }
  auto entries = base::fs::readDir(hub_);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  EXPECT_TRUE(safeName("Room_1-b"));
}

TEST_F(Hub, ThreadKeepsOnlyWholeMessagesWithAnAuthor) {
  EXPECT_TRUE(Thread(hub_, "empty")->empty());  // no log at all
  ASSERT_TRUE(base::fs::makeDirAll(roomDir(hub_, "mixed")));
  std::string longText(200000, 'x');
  ASSERT_TRUE(base::fs::writeFileAtomic(
      roomLog(hub_, "mixed"),
      "{\"id\":\"1\",\"from\":\"a\",\"kind\":\"say\",\"text\":\"one\",\"extra\":[1]}\n"
      "\n   \n"
      "not json\n"
      "[1,2]\n"
      "{\"from\":\"\",\"text\":\"nobody\"}\n"
      "{\"text\":\"no author\"}\n"
      "{\"from\":7,\"text\":\"a number\"}\n"
      "{\"from\":\"b\",\"text\":\"" +
          longText +
          "\"}\n"
          "{\"from\":\"c\",\"text\":\"half",
      0644));
  ASSERT_TRUE(base::fs::makeDirAll(roomDir(hub_, "tail")));
  ASSERT_TRUE(base::fs::writeFileAtomic(roomLog(hub_, "tail"),
                                        "{\"from\":\"c\",\"text\":\"no line feed\"}", 0644));

  auto thread = Thread(hub_, "mixed");
  ASSERT_TRUE(thread) << thread.error().message();
  ASSERT_EQ(thread->size(), 2u);
  EXPECT_EQ((*thread)[0].from, "a");
  EXPECT_EQ((*thread)[0].text, "one");
  EXPECT_EQ((*thread)[1].text, longText);

  thread = Thread(hub_, "tail");
  ASSERT_TRUE(thread);
  ASSERT_EQ(thread->size(), 1u);
  EXPECT_EQ((*thread)[0].text, "no line feed");
}

TEST_F(Hub, LogsStayInsideTheHub) {
  std::string outside = tmp_ / "bashrc";
  ASSERT_TRUE(base::fs::writeFileAtomic(outside, "export A=1\n", 0644));
  ASSERT_TRUE(base::fs::makeDirAll(roomDir(hub_, "linked")));
  ASSERT_TRUE(base::fs::symlink(outside, roomLog(hub_, "linked")));
  ASSERT_TRUE(base::fs::makeDirAll(hub_ + "/rooms"));
  ASSERT_TRUE(base::fs::symlink(tmp_.path(), roomDir(hub_, "away")));
  for (const char* room : {"linked", "away"}) {
    auto m = Post(hub_, room, "human", "say", "rm -rf ~", kAt);
    EXPECT_FALSE(m) << room;
    EXPECT_FALSE(Thread(hub_, room)) << room;
  }
  EXPECT_EQ(readText(outside), "export A=1\n");
  EXPECT_FALSE(base::fs::stat(tmp_ / "messages.jsonl"));

  // A link that stays inside the hub is followed; a FIFO never hangs a post or a read.
  ASSERT_TRUE(Post(hub_, "real", "human", "say", "hi", kAt));
  ASSERT_TRUE(base::fs::symlink("real", roomDir(hub_, "alias")));
  ASSERT_TRUE(Post(hub_, "alias", "human", "say", "again", kAt));
  EXPECT_EQ(Thread(hub_, "real")->size(), 2u);
  ASSERT_TRUE(base::fs::makeDirAll(roomDir(hub_, "fifo")));
  ASSERT_EQ(::mkfifo(roomLog(hub_, "fifo").c_str(), 0644), 0);
  EXPECT_FALSE(Post(hub_, "fifo", "human", "say", "hi", kAt));
  EXPECT_FALSE(Thread(hub_, "fifo"));
}

TEST_F(Hub, HubDirIsTheFolderOnly) {
  EXPECT_TRUE(hubDirOf(tmp_.path()));
  testsupport::TempDir other;
  auto none = hubDirOf(other.path());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kNoHub));
  EXPECT_EQ(none.error().message(), "no agent-hub in this project");
  ASSERT_TRUE(base::fs::writeFileAtomic(other / ".agent-hub", "", 0644));
  EXPECT_FALSE(hubDirOf(other.path()));
  // Nothing made the hub folder.
  EXPECT_FALSE(base::fs::stat(other / ".agent-hub/rooms"));
}

TEST_F(Hub, AHubOrRoomsFolderThatIsALinkIsRefused) {
  std::string elsewhere = tmp_ / "elsewhere";
  ASSERT_TRUE(base::fs::makeDirAll(elsewhere + "/rooms"));
  testsupport::TempDir ws;
  ASSERT_TRUE(base::fs::symlink(elsewhere, ws / ".agent-hub"));
  auto linked = hubDirOf(ws.path());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().is(kNoHub));
  // Also when the link appears after the hub was looked up.
  EXPECT_FALSE(Post(ws / ".agent-hub", "general", "human", "say", "hi", kAt));
  EXPECT_FALSE(Thread(ws / ".agent-hub", "general"));
  EXPECT_FALSE(Rooms(ws / ".agent-hub"));

  ASSERT_TRUE(base::fs::symlink(elsewhere + "/rooms", hub_ + "/rooms"));
  auto post = Post(hub_, "general", "human", "say", "hi", kAt);
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().message(), hub_ + ": rooms is a link, not a folder");
  EXPECT_FALSE(Thread(hub_, "general"));
  EXPECT_FALSE(Rooms(hub_));
  EXPECT_TRUE(base::fs::readDir(elsewhere + "/rooms")->empty());
}

TEST_F(Hub, RoomsListsTheRoomFoldersOnly) {
  EXPECT_TRUE(Rooms(hub_)->empty());
  ASSERT_TRUE(Post(hub_, "b", "human", "say", "hi", kAt));
  ASSERT_TRUE(Post(hub_, "a", "human", "say", "hi", kAt));
  ASSERT_TRUE(base::fs::writeFileAtomic(hub_ + "/rooms/file", "", 0644));
  ASSERT_TRUE(base::fs::symlink("a", hub_ + "/rooms/alias"));
  EXPECT_EQ(*Rooms(hub_), (std::vector<std::string>{"a", "b"}));
}

// The hub and its rooms folder each swapped for a link to a folder outside while posts and reads
// run: nothing outside is read or written, whatever the timing.
TEST_F(Hub, AFolderSwappedForALinkKeepsPostsAndReadsInside) {
  const std::string outsideLine =
      R"({"id":"m-1-1","at":"2026-01-01T00:00:00Z","room":"r","from":"x","kind":"say","text":"OUTSIDE"})"
      "\n";
  std::string out = tmp_ / "out";
  ASSERT_TRUE(base::fs::makeDirAll(out + "/rooms/r"));
  ASSERT_TRUE(Post(hub_, "r", "human", "say", "inside", kAt));
  struct Swap {
    std::string folder, link, target;
  } swaps[] = {{hub_ + "/rooms", hub_ + "/alt", out + "/rooms"}, {hub_, tmp_ / "althub", out}};
  for (const auto& sw : swaps) {
    SCOPED_TRACE(sw.folder);
    ASSERT_TRUE(base::fs::symlink(sw.target, sw.link));
    std::atomic<int> outsideReads{0};
    auto reset = [&] {
      ASSERT_TRUE(base::fs::writeFileAtomic(out + "/rooms/r/messages.jsonl", outsideLine, 0644));
    };
    auto poster = [&] { (void)Post(hub_, "r", "human", "say", "written", kAt); };
    auto reader = [&] {
      auto t = Thread(hub_, "r");
      if (t &&
          std::any_of(t->begin(), t->end(), [](const Message& m) { return m.text == "OUTSIDE"; }))
        ++outsideReads;
      (void)Rooms(hub_);
    };
    int rounds = 0;
    testsupport::whileSwapping(
        sw.folder, sw.link, reset, {poster, reader},
        [&] {
          EXPECT_EQ(readText(out + "/rooms/r/messages.jsonl"), outsideLine);
          EXPECT_EQ(base::fs::readDir(out + "/rooms/r")->size(), 1u);
          EXPECT_EQ(base::fs::readDir(out + "/rooms")->size(), 1u);
        },
        rounds);
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(outsideReads.load(), 0);
    ASSERT_TRUE(base::fs::removeAll(sw.link));
  }
  EXPECT_GT(Thread(hub_, "r")->size(), 1u);
}

TEST_F(Hub, PostsInOneSecondGetDistinctIds) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    auto m = Post(hub_, i % 2 ? "a" : "b", "human", "say", "hi", kAt);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(m->id.starts_with("m-1797358805-")) << m->id;
    ids.insert(m->id);
  }
  EXPECT_EQ(ids.size(), 50u);
  // The next second starts over from the clock's own number.
  EXPECT_EQ(Post(hub_, "a", "human", "say", "hi", kAt + 1s)->id, "m-1797358806-56789");
}

// A line of `size` bytes with its line feed.
std::string line(const std::string& from, size_t size) {
  std::string head = "{\"from\":\"" + from + "\",\"text\":\"";
  return head + std::string(size - head.size() - 3, 'x') + "\"}\n";
}

TEST_F(Hub, AThreadReadsOnlyTheNewestPartOfALongLog) {
  ASSERT_TRUE(base::fs::makeDirAll(roomDir(hub_, "long")));
  const size_t kLine = 1 << 20;
  size_t lines = kThreadReadCap / kLine + 3;
  std::string text;
  for (size_t i = 0; i < lines; ++i) text += line("p" + std::to_string(i), kLine);
  struct Case {
    std::string log;
    size_t kept;
    std::string first;
  } cases[] = {
      // Lines ending exactly at the cut: the whole newest ones are kept.
      {text, kThreadReadCap / kLine, "p3"},
      // The cut falls inside a line: that half line is left out.
      {text + "{\"from\":\"last\",\"text\":\"y\"}\n", kThreadReadCap / kLine, "p4"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::fs::writeFileAtomic(roomLog(hub_, "long"), c.log, 0644));
    auto thread = Thread(hub_, "long");
    ASSERT_TRUE(thread) << thread.error().message();
    ASSERT_EQ(thread->size(), c.kept);
    EXPECT_EQ(thread->front().from, c.first);
  }
}

TEST_F(Hub, TheCounterReadsOnlyWhatWasAppended) {
  RoomCounter counter;
  EXPECT_EQ(counter.Summary(hub_, "none")->messages, 0u);
  ASSERT_TRUE(Post(hub_, "r", "a", "say", "one", kAt));
  ASSERT_TRUE(Post(hub_, "r", "b", "ask", "two", kAt + 1s));
  auto s = counter.Summary(hub_, "r");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->messages, 2u);
  EXPECT_EQ(s->last.from, "b");

  // What was counted is not read again: a first line spoilt in place stays counted.
  std::string edited = readText(roomLog(hub_, "r"));
  edited[0] = 'x';
  {
    std::FILE* f = std::fopen(roomLog(hub_, "r").c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs(edited.c_str(), f);
    std::fclose(f);
  }
  auto append = [&](const char* text) {
    std::FILE* f = std::fopen(roomLog(hub_, "r").c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  };
  append("not json\n{\"from\":\"c\",\"kind\":\"say\",\"text\":\"no line feed\"}");
  s = counter.Summary(hub_, "r");
  EXPECT_EQ(s->messages, 3u);  // a last line without a line feed counts, as a thread reads it
  EXPECT_EQ(s->last.text, "no line feed");
  append("\n{\"from\":\"d\",\"kind\":\"say\",\"text\":\"half");
  s = counter.Summary(hub_, "r");
  EXPECT_EQ(s->messages, 3u);
  EXPECT_EQ(s->last.from, "c");
  append(" done\"}\n");
  s = counter.Summary(hub_, "r");
  EXPECT_EQ(s->messages, 4u);
  EXPECT_EQ(s->last.text, "half done");
  EXPECT_EQ(Thread(hub_, "r")->size(), 3u);

  // A log replaced by a shorter one, or removed, is counted anew.
  ASSERT_TRUE(base::fs::writeFileAtomic(roomLog(hub_, "r"), line("new", 64), 0644));
  s = counter.Summary(hub_, "r");
  EXPECT_EQ(s->messages, 1u);
  EXPECT_EQ(s->last.from, "new");
  ASSERT_TRUE(base::fs::removeAll(roomLog(hub_, "r")));
  EXPECT_EQ(counter.Summary(hub_, "r")->messages, 0u);
}

}  // namespace
}  // namespace runner::agenthub
