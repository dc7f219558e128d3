// Writes that fail on a full disk: a small tmpfs, filled, in a private mount namespace. A refused
// append leaves its file as it was, and a save that failed is answered as an error.

#include "tests/support/full_disk.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/lines.h"
#include "runner/internal/decisions/decisions.h"
#include "runner/internal/importer/map_file.h"
#include "runner/internal/journal/store.h"
#include "runner/internal/memory/store.h"
#include "runner/internal/workspace/laneport.h"
#include "runner/internal/workspace/workspace.h"
#include "tests/support/private_ns.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {
namespace {

TEST(FullDisk, InAPrivateNamespace) { testsupport::runInPrivateNamespace("FullDiskInner.*", 4); }

// A folder on a small tmpfs whose room the test fills once its files are there.
class FullDiskInner : public ::testing::Test {
 protected:
  void SetUp() override {
    VEMORA_INSIDE_PRIVATE_NAMESPACE();
    disk_ = std::make_unique<testsupport::SmallTmpfs>(dir_.path(), 512 << 10);
    ASSERT_TRUE(disk_->mounted()) << "mount tmpfs";
  }
  void TearDown() override { disk_.reset(); }
  std::string at(const std::string& rel) const { return dir_ / rel; }
  void fill() { ASSERT_TRUE(testsupport::fillDisk(at("filler"))); }
  std::string contentOf(const std::string& rel) {
    auto got = base::fs::readFile(at(rel));
    return got ? *got : "<missing>";
  }
  static std::vector<std::string> namesIn(const std::string& path) {
    std::vector<std::string> names;
    if (auto entries = base::fs::readDir(path)) {
      for (const auto& e : *entries) names.push_back(e.name);
    }
    return names;
  }

  testsupport::TempDir dir_{"full-disk"};
  std::unique_ptr<testsupport::SmallTmpfs> disk_;
};

TEST_F(FullDiskInner, ARefusedAppendLeavesTheFileAsItWas) {
  journal::Event e;
  e.id = "first";
  e.at = "2026-03-01T10:00:00Z";
  e.source = "web";
  e.kind = "note";
  e.title = "kept";
  auto journal = journal::Open(at("journal.jsonl"));
  ASSERT_TRUE(journal) << journal.error().message();
  ASSERT_TRUE((*journal)->Append(e));
  memory::FileStore memory(at("memory.jsonl"));
  memory::Entry m;
  m.Kind = "fact";
  m.Text = "kept";
  ASSERT_TRUE(memory.Append(m));
  ASSERT_TRUE(base::appendLine(at("plain.jsonl"), "kept", false));
  const std::string journalWas = contentOf("journal.jsonl");
  const std::string memoryWas = contentOf("memory.jsonl");
  fill();

  // Each longer than what the last page of its file has room for, so a part would go in.
  e.id = "second";
  e.title = std::string(20000, 't');
  EXPECT_FALSE((*journal)->Append(e));
  EXPECT_EQ(contentOf("journal.jsonl"), journalWas);
  m.Text = std::string(20000, 'm');
  EXPECT_FALSE(memory.Append(m));
  EXPECT_EQ(contentOf("memory.jsonl"), memoryWas);
  for (bool sync : {false, true}) {
    auto refused = base::appendLine(at("plain.jsonl"), std::string(20000, 'p'), sync);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("No space left on device"), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(contentOf("plain.jsonl"), "kept\n");
  }
}

TEST_F(FullDiskInner, ADecisionRecordIsWrittenWholeOrNotAtAll) {
  decisions::Decision d;
  d.At = "2026-03-01T10:00:00Z";
  d.Title = "Use SQLite";
  d.Paths = {"src/index.cpp"};
  d.Why = "fast enough";
  d.Alternatives = "a server";
  ASSERT_TRUE(base::fs::makeDirAll(at("proj")));
  ASSERT_TRUE(decisions::Promote(at("proj"), d));
  const std::string folder = decisions::Dir(at("proj"));
  auto before = namesIn(folder);
  fill();
  d.Title = "Second";
  d.Why = std::string(20000, 'w');
  auto refused = decisions::Promote(at("proj"), d);
  ASSERT_FALSE(refused);
  // The number stays taken, and nothing of the record is there.
  std::vector<std::string> after;
  for (const auto& name : namesIn(folder)) {
    if (!name.ends_with(".num")) after.push_back(name);
  }
  std::erase_if(before, [](const std::string& n) { return n.ends_with(".num"); });
  EXPECT_EQ(after, before);
}

TEST_F(FullDiskInner, ALanePortThatCannotBeSavedIsNotHandedOut) {
  testsupport::TempDir elsewhere("full-disk-wt");
  std::string wt = elsewhere / "wt";
  ASSERT_TRUE(base::fs::makeDirAll(wt));
  ASSERT_TRUE(base::fs::writeFileAtomic(wt + "/.git", "gitdir: /nowhere\n"));
  std::string first = elsewhere / "first";
  ASSERT_TRUE(base::fs::makeDirAll(first));
  ASSERT_TRUE(base::fs::writeFileAtomic(first + "/.git", "gitdir: /nowhere\n"));
  workspace::Manager m{at("root")};
  m.lanePortProbe = [](int) { return true; };
  EXPECT_EQ(workspace::LanePort(m, first), 5301);
  const std::string was = contentOf("root/.lane/ports.json");
  fill();
  // Written whole each time: more than the free part of its page, so the write is refused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(workspace::LanePort(m, wt), 0);
  EXPECT_EQ(contentOf("root/.lane/ports.json"), was);
  EXPECT_EQ(workspace::lanePortOf(m, first), 5301);
}

TEST_F(FullDiskInner, AMapThatCannotBeSavedIsAnError) {
  ASSERT_TRUE(base::fs::makeDirAll(at("repo/.vemora")));
  importer::Node root;
  root.id = "pkg:go:.";
  root.path = ".";
  ASSERT_TRUE(importer::saveSurvey(at("repo"), {root}, {}, 0));
  const std::string was = contentOf("repo/.vemora/map.json");
  fill();
  std::vector<importer::Node> many;
  for (int i = 0; i < 500; ++i) {
    importer::Node n;
    n.id = "file:" + std::to_string(i) + ".go";
    n.path = std::to_string(i) + ".go";
    many.push_back(n);
  }
  auto refused = importer::saveSurvey(at("repo"), many, {}, 0);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(".vemora/map.json"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(contentOf("repo/.vemora/map.json"), was);
}

}  // namespace
}  // namespace runner::httpapi
