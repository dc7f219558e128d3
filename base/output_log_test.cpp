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

}  // namespace
}  // namespace base
