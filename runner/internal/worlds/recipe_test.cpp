#include "runner/internal/worlds/recipe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/env.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/strings.h"
#include "tests/support/own_path.h"
#include "tests/support/scoped_env.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

namespace runner::worlds {
namespace {

constexpr std::string_view kHeader =
    "# Сгенерировано Vemora (миром задачи).\n"
    "# Правки здесь перетираются при следующем запуске мира.\n";

void put(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::fs::makeDirAll(base::fs::dirName(path)));
  ASSERT_TRUE(base::fs::writeFileAtomic(path, data, 0644));
}

TEST(Recipe, ReadsEveryKeyAndKeepsAbsentInstallApart) {
  testsupport::TempDir dir;
  auto none = ReadRecipe(dir.path());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->Expose.empty());
  EXPECT_FALSE(none->InstallSet);

  put(dir / ".vemora/world.yml",
      "expose:\n  web: 3000\n  db: 5432\nenv:\n  DATABASE_URL: "
      "postgres://127.0.0.1:${port:db}/app\n"
      "  PORT: 8080\nreset:\n  - [npm, run, migrate]\n  - []\ninstall: []\nother: ignored\n");
  auto r = ReadRecipe(dir.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Expose, (std::map<std::string, int>{{"db", 5432}, {"web", 3000}}));
  EXPECT_EQ(r->EnvRaw.at("PORT"), "8080");
  ASSERT_EQ(r->Reset.size(), 2u);
  EXPECT_EQ(r->Reset[0], (Command{"npm", "run", "migrate"}));
  EXPECT_TRUE(r->Install.empty());
  EXPECT_TRUE(r->InstallSet);
  EXPECT_EQ(r->Services(), (std::vector<std::string>{"db", "web"}));

  put(dir / ".vemora/world.yml", "expose:\n  web: 3000\n");
  EXPECT_FALSE(ReadRecipe(dir.path())->InstallSet);
}

TEST(Recipe, MalformedNamesTheFile) {
  testsupport::TempDir dir;
  for (std::string bad : {"expose: [1, 2]\n", "expose:\n  web: lots\n", "a: b\na: c\n",
                          "install: [npm]\n", "- just\n- a list\n"}) {
    put(dir / ".vemora/world.yml", bad);
    auto r = ReadRecipe(dir.path());
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with(".vemora/world.yml: ")) << r.error().message();
  }
}

TEST(Recipe, SetsOnlyOrdinaryVariableNames) {
  testsupport::TempDir dir;
  const std::string loads =
      " is not a variable a world may set: it decides how programs load or what a shell runs";
  struct Case {
    std::string name;
    std::string reason;  // "" when the recipe reads
  } cases[] = {
      {"LD_PRELOAD", loads},
      {"LD_LIBRARY_PATH", loads},
      {"BASH_ENV", loads},
      {"ENV", loads},
      {"PROMPT_COMMAND", loads},
      {"PS1", loads},
      {"GCONV_PATH", loads},
      {"PATH", loads},
      {"HOME", loads},
      {"ZDOTDIR", loads},
      {"NODE_OPTIONS", loads},
      {"PERL5OPT", loads},
      {"PYTHONSTARTUP", loads},
      {"GIT_SSH_COMMAND", loads},
      {"\"BASH_FUNC_ls%%\"", " is not a variable name"},
      {"\"A-B\"", " is not a variable name"},
      {"\"1A\"", " is not a variable name"},
      {"DATABASE_URL", ""},
      {"NODE_ENV", ""},
      {"_private", ""},
      {"port2", ""},
  };
  for (const auto& c : cases) {
    put(dir / ".vemora/world.yml", "env:\n  " + c.name + ": x\n");
    auto r = ReadRecipe(dir.path());
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    std::string bare = c.name.front() == '"' ? c.name.substr(1, c.name.size() - 2) : c.name;
    EXPECT_EQ(r.error().message(),
              ".vemora/world.yml: yaml: line 2: env: " + base::quote(bare) + c.reason +
                  (c.reason == loads ? "" : " (letters, digits and \"_\", not first a digit)"))
        << c.name;
  }
}

TEST(Recipe, PlaceholdersAreFilledForKnownServicesOnly) {
  Recipe r;
  r.EnvRaw = {{"A", "${port:db}-${port:db}"}, {"B", "x${port:cache}"}, {"C", "${port:web}"}};
  auto env = r.Env({{"db", 15400}, {"web", 15401}});
  EXPECT_EQ(env, (std::map<std::string, std::string>{
                     {"A", "15400-15400"}, {"B", "x${port:cache}"}, {"C", "15401"}}));
  EXPECT_EQ(r.EnvRaw.at("A"), "${port:db}-${port:db}");
}

TEST(Override, ExactTextAndNoServices) {
  testsupport::TempDir dir;
  ASSERT_TRUE(
      WriteOverride(dir.path(), {{"db", 15400}, {"web", 15401}}, {{"web", 3000}, {"db", 5432}}));
  std::string file = dir / ".vemora/compose.override.yml";
  EXPECT_EQ(*base::fs::readFile(file),
            std::string(kHeader) +
                "services:\n  db:\n    ports:\n      - \"127.0.0.1:15400:5432\"\n  web:\n"
                "    ports:\n      - \"127.0.0.1:15401:3000\"\n");
  EXPECT_EQ(base::fs::stat(file)->mode, 0600u);
  EXPECT_EQ(base::fs::stat(dir / ".vemora")->mode, 0700u);

  // A container port of 0 gets no entry; the file is replaced whole.
  ASSERT_TRUE(WriteOverride(dir.path(), {{"worker", 15402}}, {{"worker", 0}}));
  EXPECT_EQ(*base::fs::readFile(file), std::string(kHeader) + "services: {}\n");
}

TEST(Override, NeverWritesThroughALink) {
  testsupport::TempDir dir;
  std::string outside = dir / "outside.txt";
  put(outside, "mine\n");
  std::string tree = dir / "tree";
  ASSERT_TRUE(base::fs::makeDirAll(tree + "/.vemora"));
  ASSERT_TRUE(base::fs::symlink(outside, tree + "/.vemora/compose.override.yml"));
  ASSERT_TRUE(WriteOverride(tree, {}, {}));
  EXPECT_EQ(*base::fs::readFile(outside), "mine\n");
  EXPECT_FALSE(base::fs::lstat(tree + "/.vemora/compose.override.yml")->isSymlink());

  std::string linked = dir / "linked";
  ASSERT_TRUE(base::fs::makeDirAll(linked));
  ASSERT_TRUE(base::fs::makeDirAll(dir / "elsewhere"));
  ASSERT_TRUE(base::fs::symlink(dir / "elsewhere", linked + "/.vemora"));
  EXPECT_FALSE(WriteOverride(linked, {}, {}));
  EXPECT_FALSE(base::fs::lstat(dir / "elsewhere/compose.override.yml"));
}

TEST(Compose, FindsTheFirstName) {
  testsupport::TempDir dir;
  EXPECT_EQ(FindCompose(dir.path()), "");
  put(dir / "docker-compose.yml", "");
  put(dir / "compose.yml", "");
  EXPECT_EQ(FindCompose(dir.path()), "compose.yml");
  ASSERT_TRUE(base::fs::makeDirAll(dir / "compose.yaml"));
  EXPECT_EQ(FindCompose(dir.path()), "compose.yaml");
}

// A listener on 127.0.0.1:port for the life of the object.
class Held {
 public:
  explicit Held(int port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_.get(), 1) == 0;
  }
  bool ok() const { return ok_; }

 private:
  base::UniqueFd fd_;
  bool ok_ = false;
};

TEST(Ports, FromBelow1024AndPastAHeldPort) {
  auto one = FreePorts(1, 80);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_GE(one->front(), 15400);

  // A port of the ephemeral range, so nothing else on the machine is likely to hold it.
  auto start = FreePorts(1, 47000);
  ASSERT_TRUE(start);
  Held held(start->front());
  ASSERT_TRUE(held.ok());
  auto two = FreePorts(2, start->front());
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_GT((*two)[0], start->front());
  EXPECT_LT((*two)[0], (*two)[1]);

  auto none = FreePorts(2, 65534);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no free ports left above 65534");
}

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = tmp_ / "compose.log";
    // The stand-ins and the few programs they and the recipes run, nothing else: a docker-compose
    // of this machine would otherwise be found where the plugin is missing.
    path_ = testsupport::ownPath(tmp_ / "tools", {"sh", "env", "head", "tr", "sleep", "cat"},
                                 {std::string(VEMORA_SUPPORT_BIN)});
    env_.set("PATH", path_);
    env_.set("FAKE_COMPOSE_LOG", log_);
    env_.unset("FAKE_COMPOSE").unset("FAKE_COMPOSE_ON").unset("FAKE_COMPOSE_TEXT");
    w_.id = "app-main";
    w_.project = "vem-app-main";
    w_.path = tmp_ / "world";
    w_.compose = "compose.yml";
    w_.ports = {{"db", 15400}};
    ASSERT_TRUE(base::fs::makeDirAll(w_.path));
  }
  std::vector<std::string> calls() const {
    auto text = base::fs::readFile(log_);
    if (!text) return {};
    std::vector<std::string> out;
    for (auto& line : base::split(*text, '\n')) {
      if (line.empty()) continue;
      EXPECT_TRUE(line.starts_with(w_.path + "\t")) << line;
      out.push_back(line.substr(line.find('\t') + 1));
    }
    return out;
  }
  testsupport::TempDir tmp_;
  std::string log_;
  std::string path_;
  testsupport::ScopedEnv env_;
  World w_;
  Stack stack_;
};

TEST_F(StackTest, UpAndResetRunTheirCommands) {
  ASSERT_TRUE(stack_.Up(base::Context::background(), w_));
  Recipe r;
  r.EnvRaw = {{"DB_PORT", "${port:db}"}};
  r.Reset = {{}, {"sh", "-c", "echo \"$DB_PORT\" > reset.out"}};
  ASSERT_TRUE(stack_.Reset(base::Context::background(), w_, r));
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "-p vem-app-main -f compose.yml -f .vemora/compose.override.yml up -d",
                         "-p vem-app-main down -v",
                         "-p vem-app-main -f compose.yml -f .vemora/compose.override.yml up -d"}));
  EXPECT_EQ(*base::fs::readFile(w_.path + "/reset.out"), "15400\n");

  World bare = w_;
  bare.compose = "";
  auto st = stack_.Up(base::Context::background(), bare);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrNoStack));
}

TEST_F(StackTest, ResetStopsAtTheFirstFailingCommand) {
  std::string installs = tmp_ / "installs.log";
  env_.set("FAKE_INSTALL_LOG", installs).set("FAKE_GO_INSTALL", "fail");
  env_.set("FAKE_INSTALL_TEXT", "seed failed");
  Recipe r;
  r.Reset = {{"npm", "run", "migrate"}, {"go", "run", "./seed"}, {"cargo", "run"}};
  auto st = stack_.Reset(base::Context::background(), w_, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "go run ./seed: exit status 1: seed failed");
  EXPECT_EQ(*base::fs::readFile(installs),
            w_.path + "\tnpm run migrate\n" + w_.path + "\tgo run ./seed\n");

  // A failing down stops before up.
  env_.set("FAKE_COMPOSE", "fail").set("FAKE_COMPOSE_ON", "down").set("FAKE_COMPOSE_TEXT", "nope");
  std::filesystem::remove(log_);
  st = stack_.Reset(base::Context::background(), w_, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "docker compose -p vem-app-main down -v: exit status 1: nope");
  EXPECT_EQ(calls(), (std::vector<std::string>{"-p vem-app-main down -v"}));
}

TEST_F(StackTest, ComposeMissingFromTheClient) {
  env_.set("FAKE_COMPOSE", "missing");
  auto st = stack_.Up(base::Context::background(), w_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrComposeMissing));
  EXPECT_EQ(st.error().message(),
            "docker compose is not available on this machine (the compose plugin lives in "
            "$HOME/.docker/cli-plugins)");
  EXPECT_TRUE(missingCompose("docker: 'compose' is not a docker command."));
  EXPECT_TRUE(missingCompose("unknown shorthand flag: 'p' in -p"));
  EXPECT_FALSE(missingCompose("no such service: web"));
}

TEST_F(StackTest, StandaloneComposeWhereThePluginIsMissing) {
  std::string standalone = tmp_ / "standalone.log";
  env_.set("PATH", std::string(VEMORA_SUPPORT_BIN) + "/../standalone:" + path_);
  env_.set("FAKE_STANDALONE_LOG", standalone).unset("FAKE_STANDALONE");
  std::string up = "-p vem-app-main -f compose.yml -f .vemora/compose.override.yml up -d";

  // The plugin, where the client has it, is used alone.
  ASSERT_TRUE(stack_.Up(base::Context::background(), w_));
  EXPECT_EQ(calls(), (std::vector<std::string>{up}));
  EXPECT_FALSE(base::fs::stat(standalone));

  env_.set("FAKE_COMPOSE", "missing");
  std::filesystem::remove(log_);
  ASSERT_TRUE(stack_.Up(base::Context::background(), w_));
  EXPECT_EQ(calls(), (std::vector<std::string>{up}));
  EXPECT_EQ(*base::fs::readFile(standalone), w_.path + "\t" + up + "\n");

  env_.set("FAKE_STANDALONE", "fail");
  auto st = stack_.Up(base::Context::background(), w_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "docker-compose " + up + ": exit status 1: standalone failed");
}

TEST(ComposeOfThisMachine, ClientWithoutThePlugin) {
  auto docker = testsupport::findTool("docker");
  VEMORA_NEED_TOOL(docker, "docker");
  testsupport::TempDir dir;
  // An empty configuration folder hides the user's plugins; a system-wide plugin still shows. The
  // client alone is on PATH, so a standalone docker-compose of this machine is not taken instead.
  testsupport::ScopedEnv env;
  env.set("DOCKER_CONFIG", dir.path());
  env.set("PATH", testsupport::ownPath(dir / "tools", {"docker"}));
  auto out = execCompose(base::Context::background(), dir.path(), {"version"});
  VEMORA_NEED_TOOL(!out, "a docker client without a system-wide compose plugin");
  EXPECT_TRUE(out.error().is(ErrComposeMissing)) << out.error().message();
}

}  // namespace
}  // namespace runner::worlds
