// Blame: the porcelain parser on git's record layout, and real blame with an uncommitted line.

#include "runner/internal/gitops/git_blame.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "runner/internal/gitops/git_sandbox_test.h"

namespace runner::gitops {
namespace git_blame_test {

const std::string kHashA(40, 'a');
const std::string kZero(40, '0');

TEST(ParseBlamePorcelain, Records) {
  std::string text = kHashA +
                     " 1 1 2\n"
                     "author Ann Lee\n"
                     "author-mail <ann@example.com>\n"
                     "author-time 1700000000\n"
                     "summary First words\n"
                     "filename a.txt\n"
                     "\tline one\n" +
                     kHashA + " 2 2\nauthor Ann Lee\nauthor-time nope\n\tline two\n" +
                     // A header without its content line is dropped by the next one.
                     "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb 9 9\nauthor Gone\n" + kZero +
                     " 3 3\nauthor Not Committed Yet\nauthor-mail <not.committed.yet>\n"
                     "summary Version of a.txt from a.txt\n\tnew line\n"
                     "author stray\n" +
                     // Uppercase hex is not a header; a last record without content is kept.
                     std::string(40, 'A') + " 1 1\n" + kHashA + " x\nsummary tail";
  auto lines = parseBlamePorcelain(text);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].line, 1);
  EXPECT_EQ(lines[0].hash, kHashA);
  EXPECT_EQ(lines[0].author, "Ann Lee");
  EXPECT_EQ(lines[0].email, "ann@example.com");
  EXPECT_EQ(lines[0].at, 1700000000);
  EXPECT_EQ(lines[0].summary, "First words");
  EXPECT_EQ(lines[1].line, 2);
  EXPECT_EQ(lines[1].at, 0);
  EXPECT_EQ(lines[2].hash, "");
  EXPECT_TRUE(lines[2].uncommitted);
  EXPECT_EQ(lines[2].email, "not.committed.yet");
  EXPECT_EQ(lines[3].line, 0);
  EXPECT_EQ(lines[3].summary, "tail");
  EXPECT_EQ(base::json::encode(toJSON(lines[1])),
            R"({"line":2,"hash":")" + kHashA + R"(","author":"Ann Lee","at":0,"summary":""})");
  EXPECT_NE(base::json::encode(toJSON(lines[2])).find(R"("uncommitted":true)"), std::string::npos);
  EXPECT_EQ(base::json::encode(toJSON(lines[0])).find("uncommitted"), std::string::npos);
}

TEST(ParseBlamePorcelain, CutAtTheRecordLimit) {
  std::string one = kHashA + " 1 1\nauthor A\n\tx\n";
  std::string text;
  text.reserve(one.size() * (kMaxBlameLines + 5));
  for (size_t i = 0; i < kMaxBlameLines + 5; ++i) text += one;
  EXPECT_EQ(parseBlamePorcelain(text).size(), kMaxBlameLines);
}

class GitBlame : public gitsandbox::GitSandbox {};

TEST_F(GitBlame, CommittedUncommittedAndRefused) {
  std::string dir = repo("r");
  write("r/a.txt", "one\nchanged\nthree\n");
  const auto bg = base::Context::background();
  auto lines = blameFile(bg, dir, "a.txt", "");
  ASSERT_TRUE(lines) << lines.error().message();
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0].author, "Tester");
  EXPECT_EQ((*lines)[0].email, "tester@example.com");
  EXPECT_EQ((*lines)[0].summary, "first");
  EXPECT_EQ((*lines)[0].hash.size(), 40u);
  EXPECT_TRUE((*lines)[1].uncommitted);
  EXPECT_EQ((*lines)[1].hash, "");
  EXPECT_EQ((*lines)[1].author, "Not Committed Yet");
  EXPECT_EQ((*lines)[2].line, 3);
  EXPECT_EQ(blameFile(bg, dir, "a.txt", " HEAD ")->size(), 2u);

  for (auto [path, ref] : {std::pair{".git/config", ""}, std::pair{"../x", ""},
                           std::pair{"a.txt", "-x"}, std::pair{"a.txt", "a b"}}) {
    auto bad = blameFile(bg, dir, path, ref);
    ASSERT_FALSE(bad) << path << " " << ref;
    EXPECT_TRUE(base::isInputErr(bad.error())) << path << " " << ref;
  }
  auto untracked = blameFile(bg, dir, "nope.txt", "");
  ASSERT_FALSE(untracked);
  EXPECT_FALSE(base::isInputErr(untracked.error()));
  EXPECT_TRUE(untracked.error().message().starts_with("git blame: "))
      << untracked.error().message();
}

}  // namespace git_blame_test
}  // namespace runner::gitops
