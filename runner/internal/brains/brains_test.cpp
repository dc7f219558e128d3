#include "runner/internal/brains/brains.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/json.h"
#include "tests/support/docker/docker.h"

namespace runner::brains {
namespace {

using base::json::Value;
using testsupport::DockerEngine;
using testsupport::DockerExecScript;
using testsupport::dockerFrame;

const std::string kImage = "vemora/korvel:test";

Value listed(const std::string& name, const std::string& state, const std::string& status,
             Value ports = Value::array()) {
  return Value{{"Id", "c0ffee" + std::string(58, '1')},
               {"Names", Value::array({"/" + name})},
               {"Image", kImage},
               {"State", state},
               {"Status", status},
               {"Created", 1700000000},
               {"Ports", std::move(ports)}};
}

Value published(int64_t host, int64_t container) {
  return Value{
      {"IP", "127.0.0.1"}, {"PrivatePort", container}, {"PublicPort", host}, {"Type", "tcp"}};
}

DockerExecScript execOut(std::string out, int64_t code = 0) {
  DockerExecScript s;
  s.frames = {{1, std::move(out)}};
  s.exitCode = code;
  return s;
}

class BrainsTest : public ::testing::Test {
 protected:
  BrainsTest() : client_(engine_.socket(), std::chrono::seconds(10)) {
    cfg_.Image = kImage;
    cfg_.Postgres = "pg";
    cfg_.PostgresPassword = "s3cret@host:/#%";
    cfg_.ProviderEnv = {{"OPENAI_API_KEY", "sk-test"}};
    containers_ = Value::array({listed("pg", "running", "Up 2 hours")});
    engine_.setContainers(containers_);
  }

  Manager manager() { return Manager(cfg_, std::make_shared<ClientEngine>(client_)); }

  void addContainer(Value c) {
    containers_.push_back(std::move(c));
    engine_.setContainers(containers_);
  }

  // The statements psql was given, in order.
  std::vector<std::string> statements() const {
    std::vector<std::string> out;
    for (const auto& r : engine_.requestsTo("POST", "/containers/pg/exec")) {
      auto body = base::json::parse(r.body);
      Value cmd = (*body)["Cmd"];
      EXPECT_EQ(cmd[0], "psql");
      out.push_back(cmd.back().get<std::string>());
    }
    return out;
  }

  void scriptFreshDatabase() {
    engine_.queueExec(execOut("DO\n"));
    engine_.queueExec(execOut(" ?column? \n----------\n(0 rows)\n"));
    engine_.queueExec(execOut("CREATE DATABASE\n"));
    engine_.queueExec(execOut("REVOKE\n"));
    engine_.queueExec(execOut("CREATE EXTENSION\n"));
    engine_.queueExec(execOut("GRANT\n"));
  }

  void scriptRun(int64_t code, const std::string& out) {
    testsupport::DockerRunScript run;
    run.exitCode = code;
    run.logs = dockerFrame(1, out);
    engine_.setRun(kImage, run);
  }

  DockerEngine engine_;
  docker::Client client_;
  Config cfg_;
  Value containers_;
  base::Context ctx_ = base::Context::background();
};

TEST(ValidateTest, Ids) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"abc", true},
      {"0-0", true},
      {std::string(32, 'a'), true},
      {"ab", false},
      {"Notes", false},
      {"-abc", false},
      {"a_b", false},
      {std::string(33, 'a'), false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto s = validate(c.id);
    EXPECT_EQ(s.has_value(), c.ok) << c.id;
    if (!s) {
      EXPECT_TRUE(s.error().is(ErrInvalidID));
      EXPECT_EQ(s.error().message(),
                "brain id must be 3–32 chars of [a-z0-9-] and start with a letter or digit (got " +
                    base::quote(c.id) + ")");
    }
  }
  EXPECT_EQ(dbName("a-b-c"), "brain_a_b_c");
  EXPECT_EQ(dbName("team-notes"), "brain_team_notes");
}

TEST_F(BrainsTest, BadIdSendsNothing) {
  Manager m = manager();
  auto [b, st] = m.Provision(ctx_, "Bad_Id");
  ASSERT_FALSE(st);
  EXPECT_EQ(b.State, kError);
  EXPECT_EQ(b.ID, "Bad_Id");
  EXPECT_EQ(b.Message, st.error().message());
  EXPECT_FALSE(m.IssueToken(ctx_, "x", "me"));
  EXPECT_FALSE(m.Destroy(ctx_, "../x"));
  EXPECT_TRUE(engine_.requests().empty());
}

TEST_F(BrainsTest, ProvisionMakesDatabaseSchemaAndContainer) {
  scriptFreshDatabase();
  scriptRun(0, "initialised\n");
  Manager m = manager();
  auto [b, st] = m.Provision(ctx_, "team-notes");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(b.State, kReady);
  EXPECT_EQ(b.Port, 31000);
  EXPECT_EQ(b.Image, kImage);
  EXPECT_FALSE(b.Container.empty());
  ASSERT_TRUE(b.CreatedAt);

  auto st_ = statements();
  ASSERT_EQ(st_.size(), 6u);
  EXPECT_TRUE(st_[0].starts_with("DO $$\n"));
  EXPECT_NE(st_[0].find("WHERE rolname = 'brain_team_notes'"), std::string::npos);
  EXPECT_NE(st_[0].find("CREATE ROLE brain_team_notes LOGIN BYPASSRLS PASSWORD '"),
            std::string::npos);
  EXPECT_NE(st_[0].find("ALTER ROLE brain_team_notes LOGIN BYPASSRLS PASSWORD '"),
            std::string::npos);
  EXPECT_EQ(st_[1], "SELECT 1 FROM pg_database WHERE datname = 'brain_team_notes'");
  EXPECT_EQ(st_[2], "CREATE DATABASE brain_team_notes OWNER brain_team_notes");
  EXPECT_EQ(st_[3], "REVOKE CONNECT ON DATABASE brain_team_notes FROM PUBLIC");
  EXPECT_EQ(st_[4],
            "CREATE EXTENSION IF NOT EXISTS vector; CREATE EXTENSION IF NOT EXISTS pg_trgm; "
            "CREATE EXTENSION IF NOT EXISTS pgcrypto");
  EXPECT_EQ(st_[5],
            "GRANT USAGE, CREATE ON SCHEMA public TO brain_team_notes; "
            "GRANT ALL PRIVILEGES ON ALL TABLES IN SCHEMA public TO brain_team_notes; "
            "GRANT ALL PRIVILEGES ON ALL SEQUENCES IN SCHEMA public TO brain_team_notes; "
            "GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO brain_team_notes; "
            "ALTER DEFAULT PRIVILEGES FOR ROLE korvel IN SCHEMA public GRANT ALL ON TABLES TO "
            "brain_team_notes; "
            "ALTER DEFAULT PRIVILEGES FOR ROLE korvel IN SCHEMA public GRANT ALL ON SEQUENCES TO "
            "brain_team_notes; "
            "ALTER DEFAULT PRIVILEGES FOR ROLE korvel IN SCHEMA public GRANT EXECUTE ON FUNCTIONS "
            "TO brain_team_notes");
  auto execs = engine_.requestsTo("POST", "/containers/pg/exec");
  auto first = base::json::parse(execs[0].body);
  EXPECT_EQ((*first)["Cmd"], Value::array({"psql", "-v", "ON_ERROR_STOP=1", "-U", "korvel", "-d",
                                           "postgres", "-c", st_[0]}));
  auto grants = base::json::parse(execs[5].body);
  EXPECT_EQ((*grants)["Cmd"][6], "brain_team_notes");

  auto creates = engine_.requestsTo("POST", "/containers/create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_TRUE(creates[0].query.starts_with("name=korvel-init-team-notes-"));
  auto init = base::json::parse(creates[0].body);
  std::string password = st_[0].substr(st_[0].find("PASSWORD '") + 10, 48);
  EXPECT_EQ((*init)["Cmd"],
            Value::array({"init", "--url",
                          "postgresql://korvel:s3cret%40host%3A%2F%23%25@pg:5432/brain_team_notes",
                          "--embedding-model", "openai:text-embedding-3-small",
                          "--embedding-dimensions", "1536", "--non-interactive"}));
  EXPECT_EQ(creates[1].query, "name=korvel-brain-team-notes");
  auto brain = base::json::parse(creates[1].body);
  Value env = (*brain)["Env"];
  ASSERT_EQ(env.size(), 6u);
  EXPECT_TRUE(env[0].get<std::string>().starts_with("KORVEL_ADMIN_BOOTSTRAP_TOKEN="));
  EXPECT_EQ(env[0].get<std::string>().size(), 29u + 48u);
  EXPECT_EQ(env[1], "KORVEL_DATABASE_URL=postgresql://brain_team_notes:" + password +
                        "@pg:5432/brain_team_notes");
  EXPECT_EQ(env[2], "KORVEL_EMBEDDING_DIMENSIONS=1536");
  EXPECT_EQ(env[3], "KORVEL_EMBEDDING_MODEL=openai:text-embedding-3-small");
  EXPECT_EQ(env[4], "KORVEL_HTTP_RATE_LIMIT_TOKEN=60");
  EXPECT_EQ(env[5], "OPENAI_API_KEY=sk-test");
  EXPECT_FALSE(brain->contains("Cmd"));
  EXPECT_EQ((*brain)["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped");
  EXPECT_EQ((*brain)["HostConfig"]["NetworkMode"], "korvel-net");
  EXPECT_EQ((*brain)["HostConfig"]["PortBindings"]["3131/tcp"][0],
            (Value{{"HostIp", "127.0.0.1"}, {"HostPort", "31000"}}));
  EXPECT_FALSE((*brain)["HostConfig"].contains("Binds"));
}

TEST_F(BrainsTest, ExistingDatabaseIsKept) {
  engine_.queueExec(execOut("DO\n"));
  engine_.queueExec(execOut(" ?column? \n----------\n        1\n(1 row)\n"));
  engine_.queueExec(execOut("REVOKE\n"));
  engine_.queueExec(execOut("CREATE EXTENSION\n"));
  engine_.queueExec(execOut("GRANT\n"));
  scriptRun(0, "ok\n");
  auto [b, st] = manager().Provision(ctx_, "notes");
  ASSERT_TRUE(st) << st.error().message();
  auto s = statements();
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[2], "REVOKE CONNECT ON DATABASE brain_notes FROM PUBLIC");
}

TEST_F(BrainsTest, ExitedContainerIsAdoptedButListedAsError) {
  addContainer(listed("korvel-brain-notes", "exited", "Exited (1) 3 minutes ago",
                      Value::array({published(33005, 3131), published(9000, 80)})));
  Manager m = manager();
  auto [b, st] = m.Provision(ctx_, "notes");
  ASSERT_TRUE(st);
  EXPECT_EQ(b.State, kReady);
  EXPECT_EQ(b.Port, 33005);
  EXPECT_EQ(b.Container, "c0ffee111111");
  EXPECT_TRUE(engine_.requestsTo("POST", "/containers/pg/exec").empty());
  EXPECT_TRUE(engine_.requestsTo("POST", "/containers/create").empty());

  auto list = m.List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "notes");
  EXPECT_EQ((*list)[0].State, kError);
  EXPECT_EQ((*list)[0].Message, "Exited (1) 3 minutes ago");
  EXPECT_EQ((*list)[0].Port, 33005);
}

TEST_F(BrainsTest, AStartThatCouldNotBindIsNoBrainAndLeavesNothingInTheWay) {
  scriptFreshDatabase();
  testsupport::DockerRunScript taken;
  taken.startStatus = 500;
  taken.startMessage =
      "driver failed programming external connectivity: bind: address already in use";
  engine_.setRun(kImage, taken);
  Manager m = manager();
  auto [b, st] = m.Provision(ctx_, "notes");
  ASSERT_FALSE(st);
  EXPECT_EQ(b.State, kError);
  EXPECT_NE(b.Message.find("address already in use"), std::string::npos) << b.Message;
  EXPECT_EQ(engine_.requestsTo("DELETE", "/containers/").size(), 1u);

  // Nothing of it is in the way of the next try.
  scriptFreshDatabase();
  scriptRun(0, "ok\n");
  auto [again, st2] = m.Provision(ctx_, "notes");
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_EQ(again.State, kReady);
  EXPECT_EQ(again.Port, 31000);
  auto live = engine_.liveContainers();
  EXPECT_EQ(std::count(live.begin(), live.end(), "korvel-brain-notes"), 1) << live.size();
}

TEST_F(BrainsTest, AdoptionNeedsNoPassword) {
  cfg_.PostgresPassword.clear();
  addContainer(listed("korvel-brain-notes", "running", "Up 1 minute"));
  auto [b, st] = manager().Provision(ctx_, "notes");
  EXPECT_TRUE(st);
  EXPECT_EQ(b.State, kReady);
}

TEST_F(BrainsTest, NewBrainWithoutSuperuserPasswordMakesNothing) {
  cfg_.PostgresPassword.clear();
  auto [b, st] = manager().Provision(ctx_, "notes");
  ASSERT_FALSE(st);
  EXPECT_EQ(b.State, kError);
  EXPECT_EQ(b.Message, "the database super-user has no password: set KORVEL_HOST_PG_PASSWORD");
  EXPECT_TRUE(engine_.requestsTo("POST", "/containers/pg/exec").empty());
  EXPECT_TRUE(engine_.requestsTo("POST", "/containers/create").empty());
}

TEST_F(BrainsTest, AllPortsTaken) {
  Value ports = Value::array();
  for (int p = 31000; p <= 31099; ++p) ports.push_back(published(p, 8080));
  addContainer(listed("web", "running", "Up", ports));
  scriptFreshDatabase();
  scriptRun(0, "ok\n");
  auto [b, st] = manager().Provision(ctx_, "notes");
  ASSERT_FALSE(st);
  EXPECT_EQ(b.Message, "no free port in 31000–31099: this node is at its brain ceiling");
  EXPECT_EQ(statements().size(), 6u);  // role, database and schema stay behind
  EXPECT_EQ(engine_.requestsTo("POST", "/containers/create").size(), 1u);
}

TEST_F(BrainsTest, PortSkipsThoseTaken) {
  addContainer(
      listed("web", "running", "Up", Value::array({published(31000, 80), published(31001, 81)})));
  scriptFreshDatabase();
  scriptRun(0, "ok\n");
  auto [b, st] = manager().Provision(ctx_, "notes");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(b.Port, 31002);
}

TEST_F(BrainsTest, InitFailures) {
  struct Case {
    int64_t code;
    std::string out;
    std::string message;
  } cases[] = {
      {0, "1\n2\n3\nwarming up\ntest embed failed: 401\nbye\n",
       "embedding provider unreachable during init: 3 / warming up / test embed failed: 401 / bye"},
      {2, "connecting to postgresql://korvel:s3cret@pg:5432/brain_notes\nrefused\n",
       "korvel init failed: connecting to postgresql://korvel:***@pg:5432/brain_notes / refused"},
  };
  for (const auto& c : cases) {
    scriptFreshDatabase();
    scriptRun(c.code, c.out);
    auto [b, st] = manager().Provision(ctx_, "notes");
    ASSERT_FALSE(st);
    EXPECT_EQ(b.Message, c.message);
    EXPECT_EQ(b.State, kError);
  }
}

TEST_F(BrainsTest, PsqlFailureNamesTheStep) {
  engine_.queueExec(execOut("ERROR:  permission denied\n", 1));
  auto [b, st] = manager().Provision(ctx_, "notes");
  ASSERT_FALSE(st);
  EXPECT_EQ(b.Message, "create role: psql exited 1: ERROR:  permission denied");
  EXPECT_EQ(statements().size(), 1u);
}

TEST_F(BrainsTest, UnreachableEngine) {
  engine_.stop();
  auto [b, st] = manager().Provision(ctx_, "notes");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(docker::ErrDaemonUnavailable));
  EXPECT_EQ(b.Message, "docker unreachable: " + st.error().message());
}

TEST_F(BrainsTest, Tokens) {
  std::string hex32(32, 'a');
  struct Case {
    std::string name;
    int64_t code;
    std::string out;
    std::string token;  // empty: an error
    std::string message;
  } cases[] = {
      {"first of two", 0, "created korvel_" + hex32 + "1\nand korvel_" + hex32 + "2\n",
       "korvel_" + hex32 + "1", ""},
      {"31 digits", 0, "korvel_" + std::string(31, 'b') + "\n", "",
       "korvel auth create printed no token: korvel_" + std::string(31, 'b')},
      {"upper case", 0, "korvel_" + std::string(32, 'B') + "\n", "",
       "korvel auth create printed no token: korvel_" + std::string(32, 'B')},
      {"exit", 3, "a\nb\nc\nd\ne\nf\n", "", "korvel auth create failed: b / c / d / e / f"},
  };
  for (const auto& c : cases) {
    engine_.queueExec(execOut("postgresql://brain_notes:abc123@pg:5432/brain_notes\n"));
    addContainer(listed("korvel-brain-notes", "running", "Up"));
    scriptRun(c.code, c.out);
    auto t = manager().IssueToken(ctx_, "notes", "my laptop");
    if (c.token.empty()) {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error().message(), c.message) << c.name;
    } else {
      ASSERT_TRUE(t) << c.name << ": " << t.error().message();
      EXPECT_EQ(*t, c.token) << c.name;
    }
    containers_.erase(containers_.size() - 1);
  }
  auto creates = engine_.requestsTo("POST", "/containers/create");
  ASSERT_FALSE(creates.empty());
  auto body = base::json::parse(creates[0].body);
  EXPECT_EQ((*body)["Cmd"], Value::array({"auth", "create", "my laptop"}));
  EXPECT_EQ((*body)["Env"][0],
            "KORVEL_DATABASE_URL=postgresql://brain_notes:abc123@pg:5432/brain_notes");
}

TEST_F(BrainsTest, TokenNameMayNotLookLikeAnOption) {
  auto t = manager().IssueToken(ctx_, "notes", "--help");
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::isInputErr(t.error()));
  EXPECT_TRUE(engine_.requests().empty());
}

TEST_F(BrainsTest, RolePassword) {
  addContainer(listed("korvel-brain-notes", "running", "Up"));
  struct Case {
    std::string out;
    int64_t code;
    std::string password;
    std::string message;
  } cases[] = {
      {"  postgresql://brain_notes:ab12@pg:5432/brain_notes\n", 0, "ab12", ""},
      {"postgresql://u:p:q@x@pg:5432/d", 0, "p:q@x", ""},
      {"no url here", 0, "", "brain \"notes\" has no usable database url"},
      {"postgresql://brain_notes@pg:5432/d", 0, "", "brain \"notes\" has no usable database url"},
      {"", 1, "", "brain \"notes\" is not running"},
  };
  for (const auto& c : cases) {
    engine_.queueExec(execOut(c.out, c.code));
    auto p = manager().rolePassword(ctx_, "notes");
    if (c.message.empty()) {
      ASSERT_TRUE(p) << c.out;
      EXPECT_EQ(*p, c.password);
    } else {
      ASSERT_FALSE(p) << c.out;
      EXPECT_EQ(p.error().message(), c.message);
    }
  }
  auto r = engine_.requestsTo("POST", "/containers/korvel-brain-notes/exec");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ((*base::json::parse(r[0].body))["Cmd"],
            Value::array({"printenv", "KORVEL_DATABASE_URL"}));
}

TEST_F(BrainsTest, DestroyUnknownBrain) {
  engine_.queueExec(execOut("NOTICE:  database \"brain_gone\" does not exist, skipping\n"));
  engine_.queueExec(execOut("NOTICE:  role \"brain_gone\" does not exist, skipping\n"));
  ASSERT_TRUE(manager().Destroy(ctx_, "gone"));
  EXPECT_EQ(statements(),
            (std::vector<std::string>{"DROP DATABASE IF EXISTS brain_gone WITH (FORCE)",
                                      "DROP ROLE IF EXISTS brain_gone"}));
  EXPECT_TRUE(engine_.requestsTo("DELETE", "/containers/").empty());
}

TEST_F(BrainsTest, DestroyRemovesContainerThenDatabaseThenRole) {
  addContainer(listed("korvel-brain-notes", "running", "Up"));
  engine_.queueExec(execOut("ERROR:  database is busy\n", 1));
  auto s = manager().Destroy(ctx_, "notes");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "drop database: psql exited 1: ERROR:  database is busy");
  auto del = engine_.requestsTo("DELETE", "/containers/");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].rawPath, "/containers/c0ffee111111");
  EXPECT_EQ(statements().size(), 1u);  // the role stays
}

TEST_F(BrainsTest, ListWithoutBrainsIsEmpty) {
  auto list = manager().List(ctx_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(BrainJSONTest, ErrorBrainCarriesZeroTime) {
  Brain b;
  b.ID = "notes";
  b.State = kError;
  b.Message = "boom";
  EXPECT_EQ(
      base::json::encode(toJSON(b)),
      R"({"id":"notes","state":"error","message":"boom","createdAt":"0001-01-01T00:00:00Z"})");
}

TEST(SmallRoutinesTest, FirstLinesCountFromRedact) {
  EXPECT_EQ(firstLines("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", 3), "8 / 9 / 10");
  EXPECT_EQ(firstLines("  \n", 3), "");
  EXPECT_EQ(firstLines("one", 3), "one");
  EXPECT_EQ(countFrom("done\n42 pages imported\n", "(\\d+) pages imported"), 42);
  EXPECT_EQ(countFrom("nothing", "(\\d+) pages imported"), 0);
  EXPECT_EQ(redactURLs("a postgresql://korvel:pw@pg/x and http://u:v@h b"),
            "a postgresql://korvel:***@pg/x and http://u:***@h b");
  EXPECT_EQ(redactURLs("http://host:80/path"), "http://host:80/path");
  auto s = secret(24);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 48u);
  EXPECT_EQ(s->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(shortSuffix().size(), 8u);
}

}  // namespace
}  // namespace runner::brains
