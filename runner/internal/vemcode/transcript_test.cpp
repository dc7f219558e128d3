#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs.h"
#include "base/json.h"
#include "runner/internal/vemcode/internal.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/tempdir.h"

namespace runner::vemcode {
namespace {

namespace json = base::json;

// 2026-03-04 05:06:07 UTC.
base::SysTime fixedTime() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));
}

void writeTranscript(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<json::Value> records(const std::string& path) {
  std::vector<json::Value> out;
  auto text = base::fs::readFile(path);
  if (!text) return out;
  for (const auto& line : base::split(*text, '\n')) {
    if (line.empty()) continue;
    auto v = json::parse(line);
    if (v) out.push_back(*v);
  }
  return out;
}

TEST(Slug, FileNameFragments) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Add the Login page!!", "add-the-login-page"},
      {"?!... ---", "turn"},
      {"", "turn"},
      {"  Über größe 42 ", "ber-gr-e-42"},
      {"a//b  c", "a-b-c"},
      {std::string(60, 'x'), std::string(40, 'x')},
      {std::string(39, 'y') + " tail", std::string(39, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.text), c.want) << c.text;
}

TEST(Squeeze, OneLineTitles) {
  std::string long200(200, 'w');
  std::string t = Squeeze(long200, 120);
  EXPECT_EQ(t, std::string(120, 'w') + "…");
  EXPECT_EQ(Squeeze("  first   line\tof it \nsecond line", 120), "first line of it");
  EXPECT_EQ(Squeeze("abc def", 4), "abc…");
  EXPECT_EQ(Squeeze("ééééé", 5), "ééééé");
  EXPECT_EQ(Squeeze("\n\n  ", 120), "");
}

TEST(Transcript, NamesInLocalTimeWithSuffixesOnCollision) {
  testsupport::ScopedTZ tz("UTC-02:00");  // POSIX sign: two hours east of UTC
  testsupport::TempDir dir;
  std::string folder = dir / "logs/deep";
  auto first = OpenTranscript(folder, fixedTime(), "Fix the tests");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ((*first)->Path(), folder + "/20260304-070607-fix-the-tests.jsonl");
  auto second = OpenTranscript(folder, fixedTime(), "Fix the tests");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->Path(), folder + "/20260304-070607-fix-the-tests-1.jsonl");

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((*first)->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Transcript, GivesUpAfterFiftyTwoNames) {
  testsupport::TempDir dir;
  for (int i = 0; i < 52; ++i) ASSERT_TRUE(OpenTranscript(dir.path(), fixedTime(), "same"));
  EXPECT_FALSE(OpenTranscript(dir.path(), fixedTime(), "same").has_value());
}

TEST(Transcript, RecordsCarryOnlyTheirMembers) {
  testsupport::TempDir dir;
  auto t = OpenTranscript(dir.path(), fixedTime(), "x");
  ASSERT_TRUE(t.has_value());
  (*t)->Write("tool_call", "read_file", "", R"({ "path" : "a b" })");
  (*t)->Write("gate", "edit_file", "yes");
  (*t)->Write("tool_call", "bad", "", "{not json");
  auto recs = records((*t)->Path());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].value("kind", ""), "tool_call");
  EXPECT_EQ(recs[0].value("name", ""), "read_file");
  EXPECT_FALSE(recs[0].contains("text"));
  EXPECT_EQ(recs[0]["args"], json::Value({{"path", "a b"}}));
  EXPECT_EQ(recs[1].value("text", ""), "yes");
  EXPECT_FALSE(recs[1].contains("args"));
  EXPECT_TRUE(base::parseRFC3339(recs[1].value("at", "")).has_value());
  auto raw = base::fs::readFile((*t)->Path());
  EXPECT_NE(raw->find(R"("args":{"path":"a b"})"), std::string::npos);
}

TEST(BranchOf, HeadsWorktreeFilesAndDetachedCommits) {
  testsupport::TempDir dir;
  std::string plain = dir / "plain";
  base::fs::makeDirAll(plain + "/.git");
  writeTranscript(plain + "/.git/HEAD", "ref: refs/heads/feature/x\n");
  EXPECT_EQ(BranchOf(plain), "feature/x");

  std::string linked = dir / "linked";
  base::fs::makeDirAll(linked);
  base::fs::makeDirAll(dir / "store/worktrees/linked");
  writeTranscript(dir / "store/worktrees/linked/HEAD", "ref: refs/heads/side\n");
  writeTranscript(linked + "/.git", "  gitdir: ../store/worktrees/linked \n");
  EXPECT_EQ(BranchOf(linked), "side");

  std::string detached = dir / "detached";
  base::fs::makeDirAll(detached + "/.git");
  writeTranscript(detached + "/.git/HEAD", "0123456789abcdef0123456789abcdef01234567\n");
  EXPECT_EQ(BranchOf(detached), "0123456");

  std::string odd = dir / "odd";
  base::fs::makeDirAll(odd);
  writeTranscript(odd + "/.git", "not a pointer");
  EXPECT_EQ(BranchOf(odd), "");
  EXPECT_EQ(BranchOf(dir / "missing"), "");
}

TEST(HeaderEvent, WithAndWithoutATranscript) {
  testsupport::ScopedTZ tz("UTC0");
  testsupport::TempDir dir;
  journal::Event bare = HeaderEvent(fixedTime(), "   ", dir.path(), "");
  EXPECT_EQ(bare.id, "vem-code-20260304T050607");
  EXPECT_EQ(bare.at, "2026-03-04T05:06:07Z");
  EXPECT_EQ(bare.source, "vem-code");
  EXPECT_EQ(bare.kind, "session");
  EXPECT_EQ(bare.projectPath, dir.path());
  EXPECT_EQ(bare.branch, "");
  EXPECT_EQ(bare.title, "vem-code");
  EXPECT_FALSE(bare.ref.has_value());

  journal::Event withLog =
      HeaderEvent(fixedTime(), "Add login\nmore", dir.path(), "/logs/20260304-050607-add.jsonl");
  EXPECT_EQ(withLog.id, "20260304-050607-add");
  EXPECT_EQ(withLog.title, "Add login");
  ASSERT_TRUE(withLog.ref.has_value());
  EXPECT_EQ(withLog.ref->path, "/logs/20260304-050607-add.jsonl");
}

}  // namespace
}  // namespace runner::vemcode
