#include "runner/internal/journal/store.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/host.h"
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

TEST_F(JournalStoreTest, TheFoldSkipsLinesThatOnlyLookLikeUpdates) {
  ASSERT_TRUE(store_->Append(ev("a", "open")));
  ASSERT_TRUE(store_->Append(ev("b", "open")));
  {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << R"({"id":"a","kind":"note","status":"done",)"
        << "\n"
        << R"({"id":"a","status":"done","title":5})"
        << "\n"
        << R"({"id":"a","status":"done"}} )"
        << "\n"
        // Another writer's spelling, read by the full reader: a real update.
        << R"({ "ID":"b", "Kind":"note", "Status":"done", "Title":"t b", "extra":[1] })"
        << "\n";
  }
  ASSERT_TRUE(store_->Append(ev("c")));
  EXPECT_EQ(ids(*store_->Fold({})), (std::vector<std::string>{"a:open", "b:done", "c"}));
  EXPECT_EQ(ids(*store_->Fold(byStatus("done"))), std::vector<std::string>{"b:done"});
  EXPECT_EQ(store_->ByID("a")->value().status, "open");
}

TEST_F(JournalStoreTest, ATornLastLineCountsOnceItEnds) {
  {
    std::ofstream out(path_, std::ios::binary);
    out << encodeLine(ev("a")) << "\n"
        << R"({"id":"b","at":"2026-03-01T10:00:00Z","title":"cu)";
  }
  EXPECT_EQ(ids(*store_->Fold({})), std::vector<std::string>{"a"});
  EXPECT_FALSE(store_->ByID("b")->has_value());
  {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << R"(t short","status":"open"})";
  }
  // Whole now, though no line feed ends it yet.
  EXPECT_EQ(ids(*store_->Fold({})), (std::vector<std::string>{"a", "b:open"}));
  ASSERT_TRUE(store_->Append(ev("b", "done")));
  EXPECT_EQ(ids(*store_->Fold({})), (std::vector<std::string>{"a", "b:done"}));
  EXPECT_EQ(store_->indexedIds(), 2u);
}

// A long journal, read in pieces side by side, folds as reading it line by line does.
class LongJournalTest : public JournalStoreTest {
 protected:
  // Line i: every third a newer version of the line two before it, every seventh of one far
  // back; a few spelt as another writer spells them, a few broken.
  static std::string lineOf(int i) {
    if (i % 997 == 500) return R"({"id":"e1","status":"done","title":)";
    if (i % 1009 == 600) {
      return R"({"ID":"e)" + std::to_string(i) +
             R"(","Kind":"note","STATUS":"dropped","title":"x"})";
    }
    int id = i % 3 == 2 ? i - 2 : i % 7 == 6 ? i / 2 : i;
    static const char* statuses[] = {"open", "doing", "done", "dropped"};
    Event e = ev("e" + std::to_string(id), statuses[i % 4], i % 5 == 0 ? "web" : "shop",
                 "/home/me/work/" + std::string(i % 5 == 0 ? "web" : "shop"));
    e.title = "Line <" + std::to_string(i) + "> & \"more\"";
    e.body = std::string(150 + i % 100, 'b');
    return encodeLine(e);
  }
  void write(int from, int to) {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    for (int i = from; i < to; ++i) {
      out << lineOf(i) << "\n";
      if (i % 2000 == 1999) out << "\n";
      // Lines too long to read, across reads: most of the bytes, few of the lines to parse.
      if (i % 1300 == 1299) {
        out << R"({"id":"e1","title":")" << std::string(5 << 20, 'l') << "\"}\n";
      }
      if (i == from + 2500) out << std::string(kMaxLine + 1, '{') << "\n";
    }
  }
  // Which line an event was read from: each title names its line.
  static std::string versionOf(const Event& e) {
    return e.id + "|" + e.title + "|" + e.status + "|" + e.kind + "|" + e.project + "|" +
           e.projectPath;
  }
  // The fold done by hand over the whole file, unfiltered.
  std::vector<Event> byHand() {
    std::string all = slurp(path_);
    std::vector<Event> folded;
    std::unordered_map<std::string, size_t> at;
    for (size_t start = 0; start < all.size();) {
      size_t nl = all.find('\n', start);
      size_t end = nl == std::string::npos ? all.size() : nl;
      std::string_view line(all.data() + start, end - start);
      start = end + 1;
      if (line.empty() || line.size() > kMaxLine) continue;
      auto e = parseLine(line);
      if (!e) continue;
      auto [it, fresh] = at.try_emplace(e->id, folded.size());
      if (fresh) {
        folded.push_back(std::move(*e));
      } else {
        folded[it->second] = std::move(*e);
      }
    }
    return folded;
  }
  static std::vector<const Event*> filtered(const std::vector<Event>& folded, const Query& q) {
    std::vector<const Event*> out;
    for (const Event& e : folded) {
      if (match(e, q)) out.push_back(&e);
    }
    size_t n = q.Limit <= 0 ? 500 : static_cast<size_t>(q.Limit);
    if (out.size() > n) out.erase(out.begin(), out.end() - static_cast<long>(n));
    return out;
  }
  // `everything`: also the fold of every id, which reads each latest line again.
  void expectFoldsByHand(bool everything) {
    const std::vector<Event> folded = byHand();
    Query all;
    all.Limit = 1 << 30;
    Query webDone;
    webDone.Project = "web";
    webDone.Status = "done";
    Query dropped = byStatus("dropped");
    dropped.Limit = 40;
    std::vector<Query> queries = {webDone, dropped, Query{}};
    if (everything) queries.push_back(all);
    for (const Query& q : queries) {
      auto got = store_->Fold(q);
      ASSERT_TRUE(got) << got.error().message();
      std::vector<const Event*> want = filtered(folded, q);
      ASSERT_EQ(got->size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(versionOf((*got)[i]), versionOf(*want[i])) << i;
      }
    }
    EXPECT_EQ(store_->indexedIds(), folded.size());
    for (const char* id : {"e0", "e1", "e3", "e600", "e1200", "e10399"}) {
      auto got = store_->ByID(id);
      ASSERT_TRUE(got);
      auto it =
          std::find_if(folded.begin(), folded.end(), [&](const Event& e) { return e.id == id; });
      ASSERT_EQ(got->has_value(), it != folded.end()) << id;
      if (it != folded.end()) {
        EXPECT_EQ(versionOf(**got), versionOf(*it)) << id;
      }
    }
  }
};

TEST_F(LongJournalTest, FoldsAsALineByLineReadingAndFollowsItsGrowth) {
  // Each stretch is long enough to be read in pieces side by side.
  write(0, 5200);
  expectFoldsByHand(false);
  // Grown by another long stretch that brings far-back events up to date, then by a few lines
  // and a torn one.
  write(5200, 10400);
  expectFoldsByHand(true);
  write(10400, 10403);
  {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << R"({"id":"e3","status":"done","ti)";
  }
  expectFoldsByHand(false);
}

// The test's thread on the given CPUs while it lives; the reading threads start from it.
class PinnedThread {
 public:
  explicit PinnedThread(const std::vector<int>& cpus) {
    CPU_ZERO(&was_);
    ok_ = ::sched_getaffinity(0, sizeof was_, &was_) == 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    ok_ = ok_ && ::sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~PinnedThread() { ::sched_setaffinity(0, sizeof was_, &was_); }
  bool ok() const { return ok_; }

  static std::vector<int> allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) out.push_back(c);
    }
    return out;
  }

 private:
  cpu_set_t was_;
  bool ok_ = false;
};

TEST_F(LongJournalTest, FoldsAlikeOnOneCoreAndOnMany) {
  write(0, 5200);
  const std::vector<int> cpus = PinnedThread::allowed();
  ASSERT_FALSE(cpus.empty());
  // One core reads every line where it notes it; more read pieces side by side.
  std::vector<std::vector<int>> masks{{cpus.front()}, cpus};
  if (cpus.size() > 2) masks.push_back({cpus[0], cpus[1]});
  for (const auto& mask : masks) {
    SCOPED_TRACE(std::to_string(mask.size()) + " CPUs");
    PinnedThread pin(mask);
    ASSERT_TRUE(pin.ok());
    ASSERT_EQ(base::usableCores(), mask.size());
    store_ = *Open(path_);
    expectFoldsByHand(true);
    // And a long growth after the first read (each pass appends it again).
    write(5200, 6700);
    expectFoldsByHand(false);
  }
}

TEST(JournalPathTest, DefaultPathIsInTheHomeVemoraFolder) {
  auto p = DefaultPath("/home/someone");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/home/someone/.vemora/journal.jsonl");
  EXPECT_FALSE(DefaultPath(""));
}

}  // namespace
}  // namespace runner::journal
