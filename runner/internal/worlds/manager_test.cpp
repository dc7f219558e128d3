#include "runner/internal/worlds/manager.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runner/internal/worlds/world_fixture_test.h"

namespace runner::worlds {
namespace {

constexpr std::string_view kCompose = "services:\n  web:\n    image: app\n  db:\n    image: pg\n";
constexpr std::string_view kRecipe =
    "expose:\n  web: 3000\n  db: 5432\nenv:\n  DB_URL: postgres://127.0.0.1:${port:db}/app\n"
    "install: []\n";

using ManagerTest = WorldFixture;

TEST_F(ManagerTest, ExistingAndNewBranch) {
  std::string r = repo("repo");
  git("repo", {"branch", "feat"});
  write("repo/b.txt", "later\n");
  git("repo", {"add", "-A"});
  git("repo", {"commit", "-q", "-m", "second"});

  auto feat = manager_->Create(bg, r, "feat");
  ASSERT_TRUE(feat) << feat.error().message();
  EXPECT_EQ(feat->id, "repo-feat");
  EXPECT_EQ(feat->path, worldsDir() + "/repo-feat");
  EXPECT_EQ(feat->state, "down");
  EXPECT_EQ(git("home/.vemora/worlds/repo-feat", {"rev-parse", "--abbrev-ref", "HEAD"}), "feat\n");
  EXPECT_FALSE(base::fs::lstat(feat->path + "/b.txt"));

  auto fresh = manager_->Create(bg, r, "fresh");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(git("home/.vemora/worlds/repo-fresh", {"rev-parse", "HEAD"}),
            git("repo", {"rev-parse", "HEAD"}));
  EXPECT_EQ(git("repo", {"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
  EXPECT_EQ(base::fs::stat(worldsDir())->mode, 0700u);

  auto all = manager_->List();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "repo-feat");
}

TEST_F(ManagerTest, CreatingTwiceStoresOneRecord) {
  std::string r = repo("repo");
  ASSERT_TRUE(manager_->Create(bg, r, "topic"));
  auto again = manager_->Create(bg, r, "topic");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("git worktree add: exit status "))
      << again.error().message();
  EXPECT_EQ(manager_->List()->size(), 1u);
}

TEST_F(ManagerTest, ABranchCheckedOutElsewhereIsRefused) {
  std::string r = repo("repo");
  git("repo", {"worktree", "add", "-q", "-b", "side", root_ + "/side"});
  for (const char* branch : {"main", "side"}) {
    auto w = manager_->Create(bg, r, branch);
    ASSERT_FALSE(w) << branch;
    EXPECT_TRUE(w.error().is(ErrBranchCheckedOut)) << w.error().message();
    std::string at = std::string(branch) == "main" ? r : root_ + "/side";
    EXPECT_EQ(w.error().message(), "branch " + std::string(branch) + " is already checked out at " +
                                       resolve(at) +
                                       "; a world needs a branch that no other checkout holds");
  }
  EXPECT_FALSE(base::fs::lstat(worldsDir()));
  EXPECT_TRUE(manager_->List()->empty());
}

TEST_F(ManagerTest, ADamagedStoreLeavesNothingBehind) {
  std::string r = repo("repo");
  write("home/.vemora/worlds.json", "[{\"id\":");
  auto w = manager_->Create(bg, r, "topic");
  ASSERT_FALSE(w);
  EXPECT_FALSE(base::fs::lstat(worldsDir() + "/repo-topic"));
  EXPECT_FALSE(branchExists(r, "topic"));
  EXPECT_EQ(checkedOutAt(r, "main"), resolve(r));
  EXPECT_EQ(git("repo", {"worktree", "list", "--porcelain"}).find("repo-topic"), std::string::npos);
}

TEST_F(ManagerTest, ABranchThatReadsAsAnOptionIsRefused) {
  std::string r = repo("repo");
  auto bad = manager_->Create(bg, r, "--detach");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::isInputErr(bad.error()));
  EXPECT_FALSE(base::fs::lstat(worldsDir()));
}

TEST_F(ManagerTest, WithoutComposeFile) {
  std::string r = repo("repo");
  auto w = manager_->Create(bg, r, "plain");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->state, "down");
  EXPECT_TRUE(w->ports.empty());
  EXPECT_EQ(w->compose, "");
  EXPECT_EQ(w->install, "skipped");
  EXPECT_EQ(w->installReason,
            "no lockfile recognised in this project; name the command in .vemora/world.yml under "
            "`install:`");
  std::string override = read(w->path + "/.vemora/compose.override.yml");
  EXPECT_EQ(base::split(override, '\n').at(2), "services: {}");

  auto up = manager_->Up(bg, w->id);
  ASSERT_TRUE(up.status);
  EXPECT_EQ(up.world->state, "down");
  auto reset = manager_->Reset(bg, w->id);
  ASSERT_FALSE(reset.status);
  EXPECT_TRUE(reset.status.error().is(ErrNoStack));
  auto sleep = manager_->Sleep(bg, w->id);
  ASSERT_TRUE(sleep.status);
  EXPECT_EQ(sleep.world->state, "asleep");
  EXPECT_EQ(manager_->Get(w->id)->state, "asleep");
  EXPECT_TRUE(composeCalls().empty());
}

TEST_F(ManagerTest, PortsSkipThoseOfAnAsleepWorld) {
  std::string r = project("repo", {{"compose.yml", std::string(kCompose)},
                                   {".vemora/world.yml", std::string(kRecipe)}});
  auto a = manager_->Create(bg, r, "one");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->state, "up") << a->reason;
  EXPECT_EQ(a->compose, "compose.yml");
  EXPECT_EQ(a->ports, (std::map<std::string, int>{{"db", 15400}, {"web", 15401}}));
  ASSERT_TRUE(manager_->Sleep(bg, a->id).status);

  auto b = manager_->Create(bg, r, "two");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->ports, (std::map<std::string, int>{{"db", 15402}, {"web", 15403}}));
  EXPECT_EQ(read(b->path + "/.vemora/compose.override.yml"),
            "# Сгенерировано Vemora (миром задачи).\n"
            "# Правки здесь перетираются при следующем запуске мира.\n"
            "services:\n  db:\n    ports:\n      - \"127.0.0.1:15402:5432\"\n  web:\n    ports:\n"
            "      - \"127.0.0.1:15403:3000\"\n");
  EXPECT_EQ(b->install, "skipped");
  EXPECT_EQ(b->installReason, "this project asked for no install step");
  EXPECT_EQ(composeCalls(),
            (std::vector<std::string>{
                "repo-one\t-p vem-repo-one -f compose.yml -f .vemora/compose.override.yml up -d",
                "repo-one\t-p vem-repo-one stop",
                "repo-two\t-p vem-repo-two -f compose.yml -f .vemora/compose.override.yml up -d"}));
}

TEST_F(ManagerTest, ConcurrentCreatesGetPortsOfTheirOwn) {
  std::string r = project("repo", {{"compose.yml", std::string(kCompose)},
                                   {".vemora/world.yml", std::string(kRecipe)}});
  constexpr int kCreates = 4;
  std::vector<base::Result<World>> made(kCreates);
  {
    std::vector<std::jthread> creates;
    for (int i = 0; i < kCreates; ++i) {
      creates.emplace_back([&, i] { made[i] = manager_->Create(bg, r, "b" + std::to_string(i)); });
    }
  }
  std::set<int> ports;
  for (const auto& w : made) {
    ASSERT_TRUE(w) << w.error().message();
    for (const auto& [service, port] : w->ports) {
      EXPECT_TRUE(ports.insert(port).second) << service << " got " << port << " twice";
    }
  }
  EXPECT_EQ(ports.size(), 2u * kCreates);
}

TEST_F(ManagerTest, AFailingStackIsRecordedNotReturned) {
  env_.set("FAKE_COMPOSE", "fail").set("FAKE_COMPOSE_TEXT", "port is already allocated");
  std::string r = project("repo", {{"compose.yml", std::string(kCompose)}});
  auto w = manager_->Create(bg, r, "x");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->state, "failed");
  EXPECT_EQ(w->reason,
            "docker compose -p vem-repo-x -f compose.yml -f .vemora/compose.override.yml up -d: "
            "exit status 1: port is already allocated");
  auto up = manager_->Up(bg, w->id);
  ASSERT_FALSE(up.status);
  EXPECT_EQ(up.world->state, "failed");
  env_.set("FAKE_COMPOSE", "ok");
  up = manager_->Up(bg, w->id);
  ASSERT_TRUE(up.status);
  EXPECT_EQ(up.world->state, "up");
  EXPECT_EQ(up.world->reason, "");
}

TEST_F(ManagerTest, ABrokenRecipeFailsTheWorld) {
  std::string r = project("repo", {{".vemora/world.yml", "expose: [web]\n"}});
  auto w = manager_->Create(bg, r, "x");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->state, "failed");
  EXPECT_TRUE(w->reason.starts_with(".vemora/world.yml: ")) << w->reason;
  EXPECT_EQ(manager_->Get("repo-x")->state, "failed");
}

TEST_F(ManagerTest, CarriesSmallEnvFilesOnly) {
  std::string r = repo("repo");
  write("outside.txt", "do not touch\n");
  // The branch holds a link where an env file goes.
  ASSERT_TRUE(base::fs::symlink(root_ + "/outside.txt", r + "/settings.local"));
  git("repo", {"add", "-A"});
  git("repo", {"commit", "-q", "-m", "link"});
  ASSERT_TRUE(base::fs::removeAll(r + "/settings.local"));
  struct Case {
    std::string name;
    size_t size;
    bool carried;
  };
  const Case cases[] = {
      {".env", 70000, false},           {".env.local", 10, true}, {"settings.local", 12, true},
      {".env.production", 65536, true}, {".envrc", 5, false},     {"notes.txt", 5, false},
  };
  for (const auto& c : cases) write("repo/" + c.name, std::string(c.size, 'k'));
  ASSERT_TRUE(base::fs::makeDirAll(r + "/.env.d"));

  auto w = manager_->Create(bg, r, "carry");
  ASSERT_TRUE(w) << w.error().message();
  for (const auto& c : cases) {
    auto info = base::fs::lstat(w->path + "/" + c.name);
    EXPECT_EQ(bool(info), c.carried) << c.name;
    if (c.carried) {
      EXPECT_TRUE(info->isFile()) << c.name;
      EXPECT_EQ(info->mode, 0600u) << c.name;
      EXPECT_EQ(info->size, static_cast<int64_t>(c.size)) << c.name;
    }
  }
  EXPECT_FALSE(base::fs::lstat(w->path + "/.env.d"));
  EXPECT_EQ(read(root_ + "/outside.txt"), "do not touch\n");
}

TEST_F(ManagerTest, AFailingCarryRemovesTheWorktree) {
  std::string r = repo("repo");
  git("repo", {"checkout", "-q", "-b", "odd"});
  write("repo/.env.local/keep", "x\n");
  git("repo", {"add", "-A"});
  git("repo", {"commit", "-q", "-m", "folder"});
  git("repo", {"checkout", "-q", "main"});
  write("repo/.env.local", "SECRET=1\n");

  auto w = manager_->Create(bg, r, "odd");
  ASSERT_FALSE(w);
  EXPECT_FALSE(base::fs::lstat(worldsDir() + "/repo-odd"));
  EXPECT_TRUE(manager_->List()->empty());
  EXPECT_EQ(git("repo", {"worktree", "list", "--porcelain"}).find("repo-odd"), std::string::npos);
}

TEST_F(ManagerTest, EnvForFoldersInsideAWorld) {
  std::string r = project("repo", {{".vemora/world.yml",
                                    "expose:\n  db: 5432\nenv:\n  DB_PORT: ${port:db}\n"
                                    "  VEMORA_WORLD: mine\n"}});
  auto w = manager_->Create(bg, r, "env");
  ASSERT_TRUE(w) << w.error().message();
  const std::map<std::string, std::string> want = {
      {"DB_PORT", "15400"}, {"VEMORA_WORLD", "repo-env"}, {"VEMORA_WORLD_BRANCH", "env"}};

  ASSERT_TRUE(base::fs::makeDirAll(w->path + "/src/deep"));
  EXPECT_EQ(manager_->EnvFor(w->path), want);
  EXPECT_EQ(manager_->EnvFor(w->path + "/src/deep"), want);
  ASSERT_TRUE(base::fs::symlink(w->path + "/src", root_ + "/link"));
  EXPECT_EQ(manager_->EnvFor(root_ + "/link/deep"), want);

  ASSERT_TRUE(base::fs::makeDirAll(worldsDir() + "/repo-envx"));
  EXPECT_EQ(manager_->EnvFor(worldsDir() + "/repo-envx"), std::nullopt);
  EXPECT_EQ(manager_->EnvFor(r), std::nullopt);
  EXPECT_EQ(manager_->EnvFor("  "), std::nullopt);

  write("home/.vemora/worlds/repo-env/.vemora/world.yml", "env: [broken\n");
  EXPECT_EQ(manager_->EnvFor(w->path),
            (std::map<std::string, std::string>{{"VEMORA_WORLD", "repo-env"},
                                                {"VEMORA_WORLD_BRANCH", "env"}}));
}

TEST_F(ManagerTest, DeleteWithFailingComposeWarns) {
  std::string r = project("repo", {{"compose.yml", std::string(kCompose)}});
  auto w = manager_->Create(bg, r, "gone");
  ASSERT_TRUE(w) << w.error().message();
  env_.set("FAKE_COMPOSE", "fail").set("FAKE_COMPOSE_TEXT", "Cannot connect to the Docker daemon");
  auto d = manager_->Delete(bg, w->id);
  ASSERT_TRUE(d.status) << d.status.error().message();
  EXPECT_EQ(d.warning,
            "the world is gone, but its containers and volumes could not be removed (docker "
            "compose -p vem-repo-gone down -v: exit status 1: Cannot connect to the Docker "
            "daemon). When docker is back: docker compose -p vem-repo-gone down -v");
  EXPECT_FALSE(base::fs::lstat(w->path));
  EXPECT_TRUE(manager_->List()->empty());
  EXPECT_EQ(git("repo", {"rev-parse", "--verify", "--quiet", "refs/heads/gone"}).empty(), false);

  auto again = manager_->Delete(bg, w->id);
  ASSERT_FALSE(again.status);
  EXPECT_TRUE(again.status.error().is(ErrNoSuchWorld));
}

TEST_F(ManagerTest, DeleteFallsBackToTheWorldFolderFromTheId) {
  std::string r = repo("repo");
  auto w = manager_->Create(bg, r, "fb");
  ASSERT_TRUE(w) << w.error().message();
  write("keep/file", "mine\n");
  // An edited file: the repository gone and the path aimed elsewhere.
  ASSERT_TRUE(manager_->Store.Update(w->id, [&](World& rec) {
    rec.repo = root_ + "/nowhere";
    rec.path = root_ + "/keep";
  }));
  auto d = manager_->Delete(bg, w->id);
  ASSERT_TRUE(d.status) << d.status.error().message();
  EXPECT_FALSE(base::fs::lstat(worldsDir() + "/repo-fb"));
  EXPECT_EQ(read(root_ + "/keep/file"), "mine\n");

  // An id not of the runner's form removes nothing and keeps its record.
  World odd = New(r, "x");
  odd.id = "../../keep";
  odd.path = root_ + "/keep";
  ASSERT_TRUE(manager_->Store.Put(odd));
  d = manager_->Delete(bg, odd.id);
  ASSERT_FALSE(d.status);
  EXPECT_EQ(read(root_ + "/keep/file"), "mine\n");
  EXPECT_EQ(manager_->List()->size(), 1u);
}

}  // namespace
}  // namespace runner::worlds
