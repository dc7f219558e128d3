#include "runner/internal/journal/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace runner::journal {
namespace {

Event ev(std::string id, std::string status = "", std::string project = "",
         std::string projectPath = "") {
  Event e;
  e.id = std::move(id);
  e.at = "2026-03-01T10:00:00Z";
  e.source = "web";
  e.kind = "note";
  e.title = "t " + e.id;
  e.status = std::move(status);
  e.project = std::move(project);
  e.projectPath = std::move(projectPath);
  return e;
}

Query byStatus(std::string s) {
  Query q;
  q.Status = std::move(s);
  return q;
}
Query byProject(std::string p) {
  Query q;
  q.Project = std::move(p);
  return q;
}
Query byLimit(int64_t n) {
  Query q;
  q.Limit = n;
  return q;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ids(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id + (e.status.empty() ? "" : ":" + e.status));
  return out;
}

class JournalStoreTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  std::string path_ = dir_.path() + "/nested/.vemora/journal.jsonl";
  std::shared_ptr<Store> store_ = *Open(path_);
};

TEST_F(JournalStoreTest, OpenMakesAPrivateFolderAndNoFile) {
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/nested/.vemora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(store_->List({})->empty());
  EXPECT_TRUE(store_->Fold({})->empty());
  EXPECT_FALSE(store_->ByID("a")->has_value());
}

TEST_F(JournalStoreTest, OpenReportsTheFolderItCannotMake) {
  std::ofstream(dir_.path() + "/file") << "x";
  auto s = Open(dir_.path() + "/file/journal.jsonl");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("journal dir: ")) << s.error().message();
}

TEST_F(JournalStoreTest, AppendWritesOnePrivateLineAndARefusalNothing) {
  ASSERT_TRUE(store_->Append(ev("a")));
  std::string before = slurp(path_);
  EXPECT_EQ(before, encodeLine(ev("a")) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Event bad = ev("b");
  bad.title = "";
  auto refused = store_->Append(bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrInvalidEvent));
  EXPECT_EQ(slurp(path_), before);
}

TEST_F(JournalStoreTest, AnEventTooLongToReadBackIsRefused) {
  Event big = ev("big");
  big.body.assign(kMaxLine, 'x');
  auto refused = store_->Append(big);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrInvalidEvent));
  EXPECT_TRUE(store_->List({})->empty());
}

TEST_F(JournalStoreTest, FoldKeepsTheLatestVersionAtTheFirstPlace) {
  ASSERT_TRUE(store_->Append(ev("a", "open")));
  ASSERT_TRUE(store_->Append(ev("b")));
  ASSERT_TRUE(store_->Append(ev("a", "done")));
  EXPECT_EQ(ids(*store_->Fold({})), (std::vector<std::string>{"a:done", "b"}));
  EXPECT_EQ(ids(*store_->List({})), (std::vector<std::string>{"a:open", "b", "a:done"}));
  // The fold filters latest versions only; the history shows the first line.
  EXPECT_TRUE(store_->Fold(byStatus("open"))->empty());
  EXPECT_EQ(ids(*store_->List(byStatus("open"))), std::vector<std::string>{"a:open"});
  EXPECT_EQ(store_->ByID("a")->value().status, "done");
}

TEST_F(JournalStoreTest, TheFoldFollowsOtherWritersAndAFileMadeAnew) {
  ASSERT_TRUE(store_->Append(ev("a", "open")));
  ASSERT_TRUE(store_->Append(ev("b")));
  EXPECT_EQ(ids(*store_->Fold({})), (std::vector<std::string>{"a:open", "b"}));
  // Lines of another writer, one of them not yet ended, and some that are no events.
  {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << "\n"
        << encodeLine(ev("a", "done")) << "\nnot json\n"
        << std::string(kMaxLine + 10, 'x') << "\n"
        << encodeLine(ev("c"));
  }
  EXPECT_EQ(ids(*store_->Fold({})), (std::vector<std::string>{"a:done", "b", "c"}));
  EXPECT_EQ(store_->indexedIds(), 3u);
  {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << "\n" << encodeLine(ev("b", "done")) << "\n";
  }
  Query two;
  two.Limit = 2;
  EXPECT_EQ(ids(*store_->Fold(two)), (std::vector<std::string>{"b:done", "c"}));
  EXPECT_EQ(store_->ByID("b")->value().status, "done");
  EXPECT_FALSE(store_->ByID("zz")->has_value());

  // Another file in its place is read afresh.
  std::string fresh = path_ + ".new";
  std::ofstream(fresh, std::ios::binary) << encodeLine(ev("z")) << "\n";
  ASSERT_EQ(::rename(fresh.c_str(), path_.c_str()), 0);
  EXPECT_EQ(ids(*store_->Fold({})), (std::vector<std::string>{"z"}));
  EXPECT_EQ(store_->indexedIds(), 1u);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_TRUE(store_->Fold({})->empty());
}

TEST_F(JournalStoreTest, ListReadsTheNewestFromTheEnd) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(store_->Append(ev("e" + std::to_string(i), i % 2 ? "open" : "done")));
  }
  Query q = byStatus("open");
  q.Limit = 3;
  EXPECT_EQ(ids(*store_->List(q)), (std::vector<std::string>{"e45:open", "e47:open", "e49:open"}));
}

TEST_F(JournalStoreTest, ProjectMatchesProjectOrProjectPathExactly) {
  ASSERT_TRUE(store_->Append(ev("p1", "", "web")));
  ASSERT_TRUE(store_->Append(ev("p2", "", "", "web")));
  ASSERT_TRUE(store_->Append(ev("p3", "", "", "/home/me/web")));
  EXPECT_EQ(ids(*store_->List(byProject("web"))), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(ids(*store_->Fold(byProject("web"))), (std::vector<std::string>{"p1", "p2"}));
}

TEST_F(JournalStoreTest, LimitsKeepTheLastOnes) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store_->Append(ev("e" + std::to_string(i))));
  struct Case {
    int64_t limit;
    size_t want;
  };
  for (Case c : {Case{0, 5}, Case{-3, 5}, Case{2, 2}}) {
    EXPECT_EQ(store_->List(byLimit(c.limit))->size(), c.want) << c.limit;
    EXPECT_EQ(store_->Fold(byLimit(c.limit))->size(), c.want) << c.limit;
  }
  EXPECT_EQ(ids(*store_->List(byLimit(2))), (std::vector<std::string>{"e3", "e4"}));
  std::vector<Event> many(600, ev("x"));
  limit(many, 0);
  EXPECT_EQ(many.size(), 500u);
}

TEST_F(JournalStoreTest, BadAndOverlongLinesAreSkippedBetweenGoodOnes) {
  std::ofstream out(path_, std::ios::binary);
  out << encodeLine(ev("a")) << "\n";
  out << "this is not json\n";
  out << encodeLine(ev("b")) << "\n";
  out << "{\"id\":\"long\",\"title\":\"" << std::string(kMaxLine + 1, 'y') << "\"}\n";
  out << encodeLine(ev("c")) << "\n";
  out << "\n";
  out << encodeLine(ev("d"));  // no line feed at the end
  out.close();
  EXPECT_EQ(ids(*store_->List({})), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(JournalStoreTest, AnAppendAfterATornLineIsListed) {
  {
    std::ofstream out(path_, std::ios::binary);
    out << encodeLine(ev("a")) << "\n"
        << R"({"id":"torn","title":"cut sh)";
  }
  ASSERT_TRUE(store_->Append(ev("b")));
  ASSERT_TRUE(store_->Append(ev("c")));
  EXPECT_EQ(ids(*store_->List({})), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(JournalStoreTest, ByIDComparesExactlyAndSkipsBlankIds) {
  ASSERT_TRUE(store_->Append(ev("a")));
  EXPECT_FALSE(store_->ByID(" a ")->has_value());
  EXPECT_TRUE(store_->ByID("a")->has_value());
  // A blank id is answered without reading: even an unreadable file gives nothing.
  ASSERT_EQ(::chmod(path_.c_str(), 0), 0);
  if (::geteuid() != 0) {
    EXPECT_FALSE(store_->ByID("a"));
  }
  auto blank = store_->ByID("   ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());
}

TEST(JournalPathTest, DefaultPathIsInTheHomeVemoraFolder) {
  auto p = DefaultPath("/home/someone");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/home/someone/.vemora/journal.jsonl");
  EXPECT_FALSE(DefaultPath(""));
}

}  // namespace
}  // namespace runner::journal
