#include "runner/internal/worlds/world.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "tests/support/tempdir.h"

namespace runner::worlds {
namespace {

TEST(WorldID, FromRepositoryAndBranch) {
  struct Case {
    std::string repo, branch, id;
  };
  const Case cases[] = {
      {"/src/My.Repo", "Feature/Login_Page", "my-repo-feature-login-page"},
      {"/src/My.Repo/", "main", "my-repo-main"},
      {"/", "main", "main"},
      {"/src/app", "!!!", "app"},
      {"/src/Über", "fix--ÄÖ", "ber-fix"},
      {"/src/\u0130stanbul", "x", "istanbul-x"},
      {"/src/APP", "Ünïcode-9", "app-n-code-9"},
  };
  for (const auto& c : cases) {
    World w = New(c.repo, c.branch);
    EXPECT_EQ(w.id, c.id) << c.repo << " " << c.branch;
    EXPECT_EQ(w.project, "vem-" + c.id);
    EXPECT_EQ(w.state, "new");
    EXPECT_TRUE(w.ports.empty());
    EXPECT_TRUE(validID(w.id)) << w.id;
  }
}

TEST(WorldID, BothSlugsEmptyGiveAStableHash) {
  World a = New("/", "---");
  World b = New("/", "---");
  World c = New("/", "+++");
  EXPECT_EQ(a.id.size(), std::string("world-").size() + 8);
  EXPECT_TRUE(a.id.starts_with("world-")) << a.id;
  EXPECT_EQ(a.id, b.id);
  EXPECT_NE(a.id, c.id);
  // The stack's project carries it from run to run: `printf '/\0---' | sha1sum`.
  EXPECT_EQ(a.id, "world-b8df7efb");
  EXPECT_EQ(c.id, "world-32ed0a17");
  EXPECT_TRUE(validID(a.id));
}

TEST(WorldID, Slug) {
  EXPECT_EQ(slug("Feature/Login_Page"), "feature-login-page");
  EXPECT_EQ(slug("--!?--"), "");
  EXPECT_EQ(slug(""), "");
  EXPECT_EQ(slug("a\xff"
                 "b"),
            "a-b");
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // One character to one: no combining dot is left to become a dash.
      {"\u0130stanbul", "istanbul"}, {"K\u0130M", "kim"},       {"I\u0307x", "i-x"},
      {"Stra\u00DFe", "stra-e"},     {"\uFB01le", "le"},        {"\u00C4pfel", "pfel"},
      {"b\u00E4r", "b-r"},           {"\u212Aelvin", "kelvin"}, {"\u017Fhip", "hip"},
      {"\u03A3\u039F\u03A6", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.in), c.want) << c.in;
  EXPECT_FALSE(validID(""));
  EXPECT_FALSE(validID("a--b"));
  EXPECT_FALSE(validID("../x"));
  EXPECT_FALSE(validID("-a"));
}

class StoreTest : public ::testing::Test {
 protected:
  std::string file() const { return tmp_ / "state/worlds.json"; }
  std::string text() const { return base::fs::readFile(file()).value_or("<none>"); }
  static World rec(const std::string& id) {
    World w;
    w.id = id;
    w.repo = "/r";
    w.branch = "b";
    w.path = "/p/" + id;
    w.project = "vem-" + id;
    w.state = "down";
    return w;
  }
  testsupport::TempDir tmp_;
  Store store_{file()};
};

TEST_F(StoreTest, NoFileListsNothingAndCreatesNone) {
  auto all = store_.List();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(all->empty());
  EXPECT_FALSE(base::fs::lstat(file()));
  EXPECT_FALSE(base::fs::lstat(base::fs::dirName(file())));
  auto got = store_.Get("x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrNoSuchWorld));
  EXPECT_EQ(got.error().message(), "no such world: x");
}

TEST_F(StoreTest, PutWritesTheFileFormAndModes) {
  World w = rec("a");
  w.ports = {{"web", 15401}, {"db", 15400}};
  ASSERT_TRUE(store_.Put(w));
  EXPECT_NE(w.createdAt, base::SysTime{});
  std::string created = base::formatRFC3339Nano(w.createdAt, base::Zone::kUTC);
  EXPECT_EQ(text(),
            "[\n  {\n    \"id\": \"a\",\n    \"repo\": \"/r\",\n    \"branch\": \"b\",\n"
            "    \"path\": \"/p/a\",\n    \"project\": \"vem-a\",\n    \"ports\": {\n"
            "      \"db\": 15400,\n      \"web\": 15401\n    },\n    \"state\": \"down\",\n"
            "    \"createdAt\": \"" +
                created + "\"\n  }\n]");
  EXPECT_EQ(base::fs::stat(file())->mode, 0600u);
  EXPECT_EQ(base::fs::stat(base::fs::dirName(file()))->mode, 0700u);

  // A record read back keeps {} for no ports and its creation time on a later put.
  World b = rec("b");
  ASSERT_TRUE(store_.Put(b));
  auto got = store_.Get("b");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ports.empty());
  EXPECT_EQ(got->createdAt, b.createdAt);
  EXPECT_NE(text().find("\"ports\": {}"), std::string::npos);
  got->state = "up";
  base::SysTime first = got->createdAt;
  ASSERT_TRUE(store_.Put(*got));
  EXPECT_EQ(store_.Get("b")->createdAt, first);
}

TEST_F(StoreTest, ReplaceInPlaceAppendNewUpdateAndDelete) {
  for (const char* id : {"a", "b", "c"}) {
    World w = rec(id);
    ASSERT_TRUE(store_.Put(w));
  }
  World b = rec("b");
  b.state = "up";
  b.reason = "kept";
  ASSERT_TRUE(store_.Put(b));
  auto all = store_.List();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].id, "b");
  EXPECT_EQ((*all)[1].reason, "kept");

  auto up = store_.Update("c", [](World& w) { w.install = "done"; });
  ASSERT_TRUE(up);
  EXPECT_EQ(up->install, "done");
  EXPECT_EQ(store_.Get("c")->install, "done");
  auto miss = store_.Update("zz", [](World& w) { w.install = "x"; });
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().is(ErrNoSuchWorld));

  ASSERT_TRUE(store_.Delete("nope"));
  EXPECT_EQ(store_.List()->size(), 3u);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store_.Delete(id));
  EXPECT_EQ(text(), "[]");
}

TEST_F(StoreTest, DuplicatesActOnTheFirstAndDeleteTakesAll) {
  ASSERT_TRUE(base::fs::makePrivateDir(base::fs::dirName(file())));
  ASSERT_TRUE(base::fs::writeFileAtomic(
      file(),
      R"([{"id":"d","state":"up","extra":1,"ports":{}},{"id":"d","state":"asleep"},{"id":"e"}])"));
  EXPECT_EQ(store_.Get("d")->state, "up");
  ASSERT_TRUE(store_.Update("d", [](World& w) { w.reason = "first"; }));
  auto all = store_.List();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].reason, "first");
  EXPECT_EQ((*all)[1].reason, "");
  World d = rec("d");
  ASSERT_TRUE(store_.Put(d));
  EXPECT_EQ(store_.List()->at(1).state, "asleep");
  ASSERT_TRUE(store_.Delete("d"));
  all = store_.List();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].id, "e");
}

TEST_F(StoreTest, ADamagedFileFailsEveryOperationAndStays) {
  ASSERT_TRUE(base::fs::makePrivateDir(base::fs::dirName(file())));
  for (std::string damaged : {"[{\"id\": \"a\"", "{\"id\": \"a\"}", "[{\"id\": 5}]", "[1]"}) {
    ASSERT_TRUE(base::fs::writeFileAtomic(file(), damaged));
    World w = rec("b");
    EXPECT_FALSE(store_.List()) << damaged;
    EXPECT_FALSE(store_.Get("a"));
    EXPECT_FALSE(store_.Put(w));
    EXPECT_FALSE(store_.Update("a", [](World&) {}));
    EXPECT_FALSE(store_.Delete("a"));
    EXPECT_EQ(text(), damaged);
  }
}

}  // namespace
}  // namespace runner::worlds
