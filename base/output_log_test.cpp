#include "base/output_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempdir.h"

namespace base {
namespace {

// Everything a follower gets from line 0 on, asking as the streams ask.
std::vector<std::string> followAll(const OutputLog& log) {
  std::vector<std::string> got;
  int64_t pos = 0;
  for (;;) {
    OutputLines part = log.from(pos);
    EXPECT_EQ(part.first, pos) << "a line was skipped";
    for (const auto& l : part.lines) got.push_back(*l);
    pos = part.next;
    if (part.lines.empty() || pos >= part.total) return got;
  }
}

std::string lineOf(int i) { return "line " + std::to_string(i); }

TEST(OutputLog, EveryFollowerGetsEveryLineFromTheFileWhateverTheWindow) {
  testsupport::TempDir dir;
  const std::string path = dir / "run.log";
  OutputLog log(10, path, int64_t(64) << 20);
  constexpr int kLines = 20'000;
  // Lines may hold any byte: a line feed inside one stays inside it.
  std::vector<std::string> want;
  for (int i = 0; i < kLines; ++i) want.push_back(i == 7 ? "two\nparts\r" : lineOf(i));
  std::vector<std::string> early;
  std::jthread follower([&] {
    int64_t pos = 0;
    while (pos < kLines) {
      OutputLines part = log.from(pos);
      ASSERT_EQ(part.first, pos);
      for (const auto& l : part.lines) early.push_back(*l);
      pos = part.next;
    }
  });
  for (const auto& l : want) log.append(l);
  follower.join();
  log.close();
  EXPECT_EQ(early, want);
  EXPECT_EQ(followAll(log), want);

  OutputLines first = log.from(0);
  EXPECT_EQ(first.lines.size(), OutputLog::kReplayLines);
  EXPECT_EQ(first.total, kLines);
  EXPECT_EQ(first.dropped, 0);
  int64_t next = 0;
  auto window = log.window(0, &next);
  ASSERT_EQ(window.size(), 10u);
  EXPECT_EQ(*window.front(), lineOf(kLines - 10));
  EXPECT_EQ(next, kLines);
  EXPECT_TRUE(log.window(kLines + 3, &next).empty());
  EXPECT_EQ(next, kLines + 3);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  log.remove();
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST(OutputLog, PastItsCapTheNoticeIsTheLastLineOfEveryFollower) {
  testsupport::TempDir dir;
  // Each "line N" of two digits takes 4 + 7 bytes: ten of them fit in 110 bytes.
  OutputLog log(5, dir / "run.log", 110);
  for (int i = 10; i < 40; ++i) log.append(lineOf(i));
  std::vector<std::string> want;
  for (int i = 10; i < 20; ++i) want.push_back(lineOf(i));
  want.push_back("runner: the output is cut here: it reached its cap of 110 bytes");
  // Early and late alike, from the file and past the window.
  EXPECT_EQ(followAll(log), want);
  OutputLines tail = log.from(10);
  ASSERT_EQ(tail.lines.size(), 1u);
  EXPECT_EQ(*tail.lines[0], want.back());
  EXPECT_EQ(tail.total, 11);
  EXPECT_TRUE(log.from(11).lines.empty());
  EXPECT_TRUE(log.from(25).lines.empty());
  // The newest lines are still there for a look at the end.
  EXPECT_EQ(log.count(), 31);
  auto window = log.window(0, nullptr);
  ASSERT_EQ(window.size(), 5u);
  EXPECT_EQ(*window.back(), lineOf(39));
}

TEST(OutputLog, WithoutAFileALateFollowerGoesOnFromTheWindowAndCountsWhatIsGone) {
  OutputLog log(3, "", 0);
  for (int i = 0; i < 8; ++i) log.append(lineOf(i));
  OutputLines got = log.from(0);
  EXPECT_EQ(got.first, 5);
  EXPECT_EQ(got.next, 8);
  EXPECT_EQ(got.dropped, 5);
  ASSERT_EQ(got.lines.size(), 3u);
  EXPECT_EQ(*got.lines[0], lineOf(5));
  EXPECT_EQ(log.from(-4).first, 5);
  EXPECT_EQ(log.from(9).first, 8);

  // A file that cannot be made leaves the log in memory.
  OutputLog nowhere(3, "/nonexistent-folder/run.log", 1 << 20);
  nowhere.append("a");
  EXPECT_EQ(*nowhere.from(0).lines.at(0), "a");
}

TEST(OutputLog, AShrunkWindowIsReadBackFromTheFileAndKeepsWhatOnlyMemoryHolds) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    bool file;
    int64_t cap;
    size_t keepLines, keepBytes;
    size_t held;  // lines the window holds after
  } cases[] = {
      {"every line in the file, a few kept", true, 1 << 20, 3, 1 << 20, 3},
      {"every line in the file, none kept", true, 1 << 20, 0, 0, 0},
      // "line NN" takes 7 bytes, and a line in the window about 96 more.
      {"kept by bytes", true, 1 << 20, 100, 2 * 103, 2},
      // Ten lines fit in the file: the ten after them and the notice live in memory only.
      {"past the cap", true, 110, 0, 0, 11},
      {"without a file", false, 0, 0, 0, 20},
  };
  for (const auto& c : cases) {
    OutputLog log(20, c.file ? dir / (std::string(c.name) + ".log") : "", c.cap);
    for (int i = 10; i < 30; ++i) log.append(lineOf(i));
    log.close();
    const std::vector<std::string> followed = followAll(log);
    std::vector<std::string> newest;
    for (const auto& l : log.tail(15)) newest.push_back(*l);
    ASSERT_EQ(newest.size(), 15u) << c.name;
    const size_t bytes = log.windowBytes();

    auto [before, after] = log.shrinkWindow(c.keepLines, c.keepBytes);
    EXPECT_EQ(before, bytes) << c.name;
    EXPECT_EQ(log.windowLines(), c.held) << c.name;
    EXPECT_EQ(log.windowBytes(), after) << c.name;
    EXPECT_LE(after, before) << c.name;
    // Nothing is lost to a follower, nor to a look at the newest lines.
    EXPECT_EQ(followAll(log), followed) << c.name;
    std::vector<std::string> again;
    for (const auto& l : log.tail(15)) again.push_back(*l);
    EXPECT_EQ(again, newest) << c.name;
    EXPECT_EQ(static_cast<int64_t>(log.tail(100).size()), log.count()) << c.name;
  }
}

}  // namespace
}  // namespace base
