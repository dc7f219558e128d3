#include "runner/internal/docker/docker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "tests/support/docker/docker.h"
#include "tests/support/tempdir.h"

namespace runner::docker {
namespace {

using base::json::Value;
using testsupport::DockerEngine;
using testsupport::dockerFrame;

base::Context bg() { return base::Context::background(); }

TEST(SocketPath, ReadsTheSettingsInOrder) {
  testsupport::TempDir home;
  struct Case {
    std::string name;
    std::optional<std::string> vemora, dockerHost;
    std::string want;
  };
  std::vector<Case> cases = {
      {"own setting, missing path, trimmed", "  /nowhere/d.sock \n", "unix:///x.sock",
       "/nowhere/d.sock"},
      {"unix host", std::nullopt, " unix:///run/user/1/docker.sock ", "/run/user/1/docker.sock"},
      {"unix scheme alone", std::nullopt, "unix://", ""},
      {"tcp host", std::nullopt, "tcp://127.0.0.1:2375", ""},
      {"named pipe", std::nullopt, "npipe:////./pipe/docker_engine", ""},
      {"bare path", std::nullopt, "/var/run/docker.sock", ""},
      {"blank own setting falls through", "  ", "unix:///a.sock", "/a.sock"},
  };
  for (const auto& c : cases) {
    auto lookup = [&c](std::string_view name) {
      const std::optional<std::string>& v = name == "VEMORA_DOCKER_SOCKET" ? c.vemora
                                            : name == "DOCKER_HOST"        ? c.dockerHost
                                                                           : std::nullopt;
      return v.value_or("");
    };
    EXPECT_EQ(SocketPath(lookup, home.path()), c.want) << c.name;
  }
}

TEST(SocketPath, OverGivenSettingsAndHome) {
  testsupport::TempDir home;
  std::map<std::string, std::string> vars;
  auto lookup = [&](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
  std::filesystem::create_directories(home / ".rd");
  std::ofstream(home / ".rd/docker.sock").close();
  std::error_code ec;
  std::string system = std::filesystem::symlink_status("/var/run/docker.sock", ec).type() ==
                               std::filesystem::file_type::not_found
                           ? ""
                           : "/var/run/docker.sock";
  EXPECT_EQ(SocketPath(lookup, home.path()), system.empty() ? home / ".rd/docker.sock" : system);
  EXPECT_EQ(SocketPath(lookup, ""), system);
  vars["DOCKER_HOST"] = "tcp://none";
  EXPECT_EQ(SocketPath(lookup, home.path()), "");
  vars["VEMORA_DOCKER_SOCKET"] = "/given/d.sock";
  EXPECT_EQ(SocketPath(lookup, home.path()), "/given/d.sock");
}

TEST(SocketPath, TriesTheWellKnownPathsInOrder) {
  testsupport::TempDir home;
  std::vector<std::string> want = {"/var/run/docker.sock", home / ".docker/run/docker.sock",
                                   home / ".colima/default/docker.sock", home / ".rd/docker.sock"};
  EXPECT_EQ(wellKnownSockets(home.path()), want);

  std::vector<std::string> local(want.begin() + 1, want.end());
  EXPECT_EQ(firstExisting(local), "");
  std::filesystem::create_directories(home / ".rd");
  std::ofstream(home / ".rd/docker.sock").close();
  EXPECT_EQ(firstExisting(local), home / ".rd/docker.sock");
  std::filesystem::create_directories(home / ".colima/default");
  std::filesystem::create_directory(home / ".colima/default/docker.sock");  // any kind of entry
  EXPECT_EQ(firstExisting(local), home / ".colima/default/docker.sock");
  std::filesystem::create_directories(home / ".docker/run");
  std::ofstream(home / ".docker/run/docker.sock").close();
  EXPECT_EQ(firstExisting(local), home / ".docker/run/docker.sock");
  // The system's socket comes before every one in the home folder.
  std::string sys = home / "var-run-docker.sock";
  std::ofstream(sys).close();
  local.insert(local.begin(), sys);
  EXPECT_EQ(firstExisting(local), sys);
}

TEST(NoSocketReason, NamesWhatWasTried) {
  testsupport::TempDir home;
  std::map<std::string, std::string> vars;
  auto lookup = [&](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
  const std::string hint = "; set VEMORA_DOCKER_SOCKET to the engine's socket";
  EXPECT_EQ(NoSocketReason(lookup, home.path()),
            "no docker socket on this machine (tried /var/run/docker.sock, " + home.path() +
                "/.docker/run/docker.sock, " + home.path() + "/.colima/default/docker.sock, " +
                home.path() + "/.rd/docker.sock)" + hint);
  vars["DOCKER_HOST"] = " tcp://127.0.0.1:2375 ";
  EXPECT_EQ(NoSocketReason(lookup, home.path()),
            "DOCKER_HOST \"tcp://127.0.0.1:2375\" names no unix socket, the only way this runner "
            "reaches the engine" +
                hint);
}

// A transfer to a socket that takes no connection says which socket and why, not the host and
// port the request names.
TEST(Client, ASocketThatCannotBeReachedIsNamed) {
  testsupport::TempDir dir;
  std::string missing = dir / "none.sock";
  std::string plain = dir / "plain.sock";
  std::ofstream(plain).close();
  struct Case {
    std::string socket, why;
  };
  const Case cases[] = {
      {missing, "No such file or directory"},
      {plain, "Connection refused"},
  };
  for (const auto& c : cases) {
    Client client(c.socket, std::chrono::seconds(10));
    auto list = client.Containers(bg());
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().is(ErrDaemonUnavailable));
    EXPECT_EQ(list.error().message(),
              "docker daemon unavailable: cannot connect to " + c.socket + ": " + c.why);
  }
}

TEST(Client, WithoutASocketEveryCallFailsUnsent) {
  Client c("", std::chrono::seconds(10));
  auto list = c.Containers(bg());
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().is(ErrDaemonUnavailable));
  EXPECT_EQ(list.error().message(), "docker daemon unavailable: no docker socket on this machine");
  EXPECT_TRUE(c.Act(bg(), "web", "stop").error().is(ErrDaemonUnavailable));
  EXPECT_TRUE(c.Exec(bg(), "web", {"true"}).error().is(ErrDaemonUnavailable));
}

TEST(Client, AStoppedEngineIsUnavailable) {
  DockerEngine engine;
  Client c(engine.socket(), std::chrono::seconds(10));
  ASSERT_TRUE(c.Containers(bg()));
  engine.stop();
  auto list = c.Containers(bg());
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().is(ErrDaemonUnavailable));
  EXPECT_TRUE(list.error().message().starts_with("docker daemon unavailable: "))
      << list.error().message();
}

TEST(DaemonError, TakesTheMessageElseTheTrimmedBody) {
  struct Case {
    std::string body, want;
  };
  std::vector<Case> cases = {
      {R"({"message":"No such container: web"})", "docker: No such container: web"},
      {"  page not found\n", "docker: page not found"},
      {"", "docker: "},
      {R"({"message":""})", R"(docker: {"message":""})"},
      {R"({"error":"x"})", R"(docker: {"error":"x"})"},
      {std::string(9000, 'a'), "docker: " + std::string(8192, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daemonError(Answer{500, c.body}).message(), c.want) << c.body;
  }
}

TEST(Records, MapTheEngineEntries) {
  Value entry = base::json::parse(R"({
    "Id": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    "Names": ["/web", "/other"], "Image": "nginx", "State": "running", "Status": "Up 2 hours",
    "Created": 1700000000,
    "Ports": [{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},
              {"IP":"::","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},
              {"PrivatePort":443,"PublicPort":0,"Type":"tcp"}]})")
                    .value();
  EXPECT_EQ(base::json::encode(toJSON(containerFrom(entry))),
            R"({"id":"0123456789ab","name":"web","image":"nginx","state":"running",)"
            R"("status":"Up 2 hours","ports":[{"host":8080,"container":80,"proto":"tcp"}],)"
            R"("createdAt":"2023-11-14T22:13:20Z"})");

  Value bare = base::json::parse(R"({"Id":"abc","Names":["web"],"Created":0,"Ports":[]})").value();
  EXPECT_EQ(base::json::encode(toJSON(containerFrom(bare))),
            R"({"id":"abc","name":"web","image":"","state":"","status":"","ports":null,)"
            R"("createdAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(containerFrom(base::json::parse(R"({"Names":[]})").value()).name, "");

  struct ImageCase {
    std::string entry, want;
  };
  std::vector<ImageCase> images = {
      {R"({"Id":"sha256:)" + std::string(64, 'f') +
           R"(","RepoTags":["<none>:<none>"],"Size":5,"Containers":-1,"Created":-4})",
       R"({"id":"ffffffffffff","tags":null,"dangling":true,"size":5,"inUse":-1,)"
       R"("createdAt":"0001-01-01T00:00:00Z"})"},
      {R"({"Id":"md5:0123456789abcdef","RepoTags":["a:1","","b:2"],"Size":7,"Containers":2,)"
       R"("Created":1})",
       R"({"id":"md5:01234567","tags":["a:1","b:2"],"dangling":false,"size":7,"inUse":2,)"
       R"("createdAt":"1970-01-01T00:00:01Z"})"},
      {R"({"Id":"far","RepoTags":["a:1"],"Created":253402300799})",
       R"({"id":"far","tags":["a:1"],"dangling":false,"size":0,"inUse":0,)"
       R"("createdAt":"9999-12-31T23:59:59Z"})"},
  };
  for (const auto& c : images) {
    EXPECT_EQ(base::json::encode(toJSON(imageFrom(base::json::parse(c.entry).value()))), c.want);
  }

  struct VolumeCase {
    std::string entry, want;
  };
  std::vector<VolumeCase> volumes = {
      {R"({"Name":"v1","Driver":"local","Mountpoint":"/m","CreatedAt":"2024-02-03T04:05:06+02:00",)"
       R"("Labels":{"com.docker.volume.anonymous":""}})",
       R"({"name":"v1","driver":"local","mountpoint":"/m","anonymous":true,)"
       R"("createdAt":"2024-02-03T02:05:06Z"})"},
      {R"({"Name":"v2","CreatedAt":"yesterday","Labels":null})",
       R"({"name":"v2","driver":"","mountpoint":"","anonymous":false,)"
       R"("createdAt":"0001-01-01T00:00:00Z"})"},
      {R"({"Name":"v3","CreatedAt":"2024-02-03T04:05:06.25Z"})",
       R"({"name":"v3","driver":"","mountpoint":"","anonymous":false,)"
       R"("createdAt":"2024-02-03T04:05:06.25Z"})"},
  };
  for (const auto& c : volumes) {
    EXPECT_EQ(base::json::encode(toJSON(volumeFrom(base::json::parse(c.entry).value()))), c.want);
  }
}

TEST(Demux, FramesAndPlainText) {
  struct Case {
    std::string name, stream, want;
  };
  std::string head = dockerFrame(1, "0123456789").substr(0, 8);
  std::vector<Case> cases = {
      {"two streams", dockerFrame(1, "ab\n") + dockerFrame(2, "e\n"), "ab\ne\n"},
      {"plain text", "hello world, not framed", "hello world, not framed"},
      {"cut header", dockerFrame(1, "ab") + std::string("\x01\x00\x00", 3),
       "ab" + std::string("\x01\x00\x00", 3)},
      {"short payload", head + "abcd", "abcd"},
      {"plain after a frame", dockerFrame(1, "x") + "plain text!", "xplain text!"},
      {"empty", "", ""},
      {"empty frame", dockerFrame(1, "") + dockerFrame(2, "z"), "z"},
  };
  for (const auto& c : cases) EXPECT_EQ(demux(c.stream), c.want) << c.name;
}

class StringSource : public Source {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Status close() override { return {}; }

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST(DemuxStream, DeliversFramesThroughASmallBuffer) {
  struct Case {
    std::string name, stream;
    std::vector<std::string> reads;
    bool fails = false;
  };
  std::vector<Case> cases = {
      {"5, 0, 3",
       dockerFrame(1, "hello") + dockerFrame(1, "") + dockerFrame(1, "abc"),
       {"hell", "o", "abc"}},
      {"plain", "plain text", {"plai", "n te", "xt"}},
      {"plain, shorter than a header", "abc", {"abc"}},
      {"plain, two headers long", "0123456789abcdef", {"0123", "4567", "89ab", "cdef"}},
      {"cut header", dockerFrame(1, "ab") + std::string("\x01\x00", 2), {"ab"}, true},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    DemuxStream s(std::make_unique<StringSource>(c.stream));
    std::vector<std::string> got;
    char buf[4];
    bool failed = false;
    for (int i = 0; i < 10; ++i) {
      auto n = s.read(std::span<char>(buf, 4));
      if (!n) {
        failed = true;
        break;
      }
      if (*n == 0) break;
      got.emplace_back(buf, *n);
    }
    EXPECT_EQ(got, c.reads) << c.name;
    EXPECT_EQ(failed, c.fails) << c.name;
  }
}

class EngineTest : public ::testing::Test {
 protected:
  void withDatabase() {
    engine_.setContainers(base::json::parse(R"([{"Id":"d1","Names":["/db"]}])").value());
  }

  DockerEngine engine_;
  Client client_{engine_.socket(), std::chrono::seconds(10)};
};

TEST_F(EngineTest, ListsGoThroughTheMappings) {
  engine_.setContainers(base::json::parse(R"([{"Id":"c1","Names":["/web"],"Created":5}])").value());
  engine_.setImages(base::json::parse(R"([{"Id":"sha256:aa","RepoTags":null}])").value());
  engine_.setVolumes(base::json::parse(R"({"Volumes":[{"Name":"data"}]})").value());
  engine_.setUsage(base::json::parse(R"({"Volumes":[{"Name":"data","UsageData":{"Size":9,)"
                                     R"("RefCount":1}},{"Name":"gone","UsageData":null}],)"
                                     R"("Images":[]})")
                       .value());
  auto cs = client_.Containers(bg());
  ASSERT_TRUE(cs) << cs.error().message();
  ASSERT_EQ(cs->size(), 1u);
  EXPECT_EQ((*cs)[0].name, "web");
  auto is = client_.Images(bg());
  ASSERT_TRUE(is);
  ASSERT_EQ(is->size(), 1u);
  EXPECT_TRUE((*is)[0].dangling);
  auto vs = client_.Volumes(bg());
  ASSERT_TRUE(vs);
  ASSERT_EQ(vs->size(), 1u);
  auto u = client_.Usage(bg());
  ASSERT_TRUE(u);
  EXPECT_EQ(base::json::encode(toJSON(*u)), R"({"volumes":{"data":{"size":9,"refCount":1}}})");
  EXPECT_EQ(engine_.requestsTo("GET", "/containers/json")[0].query, "all=1");

  engine_.setUsage(base::json::parse(R"({"Volumes":null})").value());
  EXPECT_EQ(base::json::encode(toJSON(client_.Usage(bg()).value())), R"({"volumes":{}})");
  engine_.setContainers(Value::array());
  EXPECT_TRUE(client_.Containers(bg())->empty());

  engine_.answer("GET", "/images/json", 200, "not json");
  auto bad = client_.Images(bg());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("docker: unreadable image list: "));
  EXPECT_FALSE(bad.error().is(ErrDaemonUnavailable));
}

TEST_F(EngineTest, LogsAskForTheTailAndDemultiplex) {
  engine_.setContainers(base::json::parse(R"([{"Id":"c1","Names":["/web"]}])").value());
  engine_.setLogs("web", dockerFrame(1, "out\n") + dockerFrame(2, "err\n"));
  struct Case {
    int64_t tail;
    std::string query;
  };
  for (const auto& c : std::vector<Case>{{0, "stdout=1&stderr=1&tail=200"},
                                         {-5, "stdout=1&stderr=1&tail=200"},
                                         {7, "stdout=1&stderr=1&tail=7"}}) {
    auto logs = client_.Logs(bg(), "web", c.tail);
    ASSERT_TRUE(logs) << logs.error().message();
    EXPECT_EQ(*logs, "out\nerr\n");
    EXPECT_EQ(engine_.requestsTo("GET", "/containers/web/logs").back().query, c.query);
  }
  // Past 1 MiB the stream is cut, not refused.
  engine_.setLogs("web", dockerFrame(1, std::string(2u << 20, 'x')));
  auto big = client_.Logs(bg(), "web", 1);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->size(), (1u << 20) - 8);
}

TEST_F(EngineTest, ActionsAndRemovals) {
  engine_.setContainers(base::json::parse(R"([{"Id":"c1","Names":["/web"]}])").value());
  auto paused = client_.Act(bg(), "web", "pause");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message(), R"(docker: unknown action "pause")");
  EXPECT_TRUE(engine_.requests().empty());

  EXPECT_TRUE(client_.Act(bg(), "web", "stop"));
  engine_.answer("POST", "/containers/web/stop", 304, "");
  EXPECT_TRUE(client_.Act(bg(), "web", "stop"));
  EXPECT_EQ(engine_.requestsTo("POST", "/containers/web/stop").size(), 2u);
  auto missing = client_.Act(bg(), "nope", "start");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "docker: No such container: nope");

  engine_.answer("DELETE", "/images/sha256:abc", 409,
                 R"({"message":"conflict: unable to delete abc (cannot be forced) - image is )"
                 R"(being used by running container 1"})");
  auto inUse = client_.RemoveImage(bg(), "sha256:abc");
  ASSERT_FALSE(inUse);
  EXPECT_TRUE(inUse.error().message().starts_with("docker: conflict: unable to delete abc"));
  engine_.answer("DELETE", "/volumes/data", 204, "");
  EXPECT_TRUE(client_.RemoveVolume(bg(), "data"));
  EXPECT_EQ(engine_.requestsTo("DELETE", "/volumes/data")[0].query, "");
}

TEST_F(EngineTest, NamesThatWouldChangeThePathAreRefusedUnsent) {
  for (std::string id : {"x?force=1", "../build", "a/../b", "-rf", "", ".hidden", "a b"}) {
    auto act = client_.Act(bg(), id, "stop");
    ASSERT_FALSE(act) << id;
    EXPECT_TRUE(base::isInputErr(act.error())) << id;
    EXPECT_FALSE(client_.Logs(bg(), id, 1)) << id;
    EXPECT_FALSE(client_.RemoveVolume(bg(), id)) << id;
    EXPECT_FALSE(client_.RemoveContainer(bg(), id, true)) << id;
    EXPECT_FALSE(client_.Exec(bg(), id, {"true"})) << id;
  }
  for (std::string ref : {"../x", "a/./b", "a/..", "x?force=1", "a b", "", "a%2Fb"}) {
    EXPECT_FALSE(client_.RemoveImage(bg(), ref)) << ref;
  }
  EXPECT_TRUE(engine_.requests().empty());
  EXPECT_TRUE(validImageRef("ghcr.io/org/app:1.2@sha256:ab"));
  EXPECT_TRUE(validName("web_1.b-2"));
}

TEST(CreateBody, IsExactlyTheSpec) {
  struct Case {
    std::string name;
    RunSpec spec;
    std::string want;
  };
  std::vector<Case> cases = {
      {"image only", RunSpec{.image = "alpine"}, R"({"Image":"alpine","HostConfig":{}})"},
      {"env sorted", RunSpec{.image = "a", .env = {{"B", "2"}, {"A", "1"}}},
       R"({"Image":"a","Env":["A=1","B=2"],"HostConfig":{}})"},
      {"port", RunSpec{.image = "a", .ports = {{"", 33000, 3131}}},
       R"({"Image":"a","ExposedPorts":{"3131/tcp":{}},"HostConfig":{"PortBindings":)"
       R"({"3131/tcp":[{"HostIp":"127.0.0.1","HostPort":"33000"}]}}})"},
      {"later port wins", RunSpec{.image = "a", .ports = {{"", 1, 80}, {"0.0.0.0", 2, 80}}},
       R"({"Image":"a","ExposedPorts":{"80/tcp":{}},"HostConfig":{"PortBindings":)"
       R"({"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"2"}]}}})"},
      {"everything",
       RunSpec{.name = "n",
               .image = "a",
               .cmd = {"sh", "-c", "x"},
               .network = "net",
               .restart = "unless-stopped",
               .mounts = {{"/data/brain", "/import"}}},
       R"({"Image":"a","Cmd":["sh","-c","x"],"HostConfig":{"NetworkMode":"net",)"
       R"("RestartPolicy":{"Name":"unless-stopped"},"Binds":["/data/brain:/import:ro"]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::json::encode(createBody(c.spec)), c.want) << c.name;
}

TEST_F(EngineTest, RunOnceRemovesTheContainerOnEveryWayOut) {
  engine_.setRun("exits3", {.exitCode = 3, .logs = dockerFrame(1, "done\n")});
  auto r = client_.RunOnce(bg(), RunSpec{.name = "one", .image = "exits3"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->logs, "done\n");
  EXPECT_EQ(engine_.requestsTo("GET", "/containers/").back().query, "stdout=1&stderr=1&tail=400");
  auto create = engine_.requestsTo("POST", "/containers/create");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].query, "name=one");
  EXPECT_EQ(create[0].contentType, "application/json");

  engine_.setRun("nocmd", {.startStatus = 400, .startMessage = "exec: \"x\": not found"});
  auto bad = client_.RunOnce(bg(), RunSpec{.name = "two", .image = "nocmd"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "docker: exec: \"x\": not found");

  engine_.setRun("forever", {.waitForever = true});
  auto [ctx, cancel] = base::withCancel(bg());
  std::thread stopper([&] {
    auto waiting = [&] {
      size_t n = 0;
      for (const auto& r : engine_.requestsTo("POST", "/containers/"))
        n += r.rawPath.ends_with("/wait");
      return n;
    };
    while (waiting() < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  auto cancelled = client_.RunOnce(ctx, RunSpec{.name = "three", .image = "forever"});
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrDaemonUnavailable));
  EXPECT_NE(cancelled.error().message().find("context canceled"), std::string::npos)
      << cancelled.error().message();

  auto deletes = engine_.requestsTo("DELETE", "/containers/");
  ASSERT_EQ(deletes.size(), 3u);
  for (const auto& d : deletes) EXPECT_EQ(d.query, "v=1&force=1");
  EXPECT_TRUE(engine_.liveContainers().empty());
}

TEST_F(EngineTest, RunLeavesAContainerWhoseStartFailed) {
  engine_.setRun("nocmd", {.startStatus = 400, .startMessage = "not found"});
  EXPECT_FALSE(client_.Run(bg(), RunSpec{.name = "keep", .image = "nocmd"}));
  EXPECT_EQ(engine_.liveContainers(), std::vector<std::string>{"keep"});
  auto again = client_.Run(bg(), RunSpec{.name = "keep", .image = "nocmd"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("docker: Conflict."));
  auto ok = client_.Run(bg(), RunSpec{.name = "svc", .image = "alpine"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 64u);
}

TEST_F(EngineTest, FindByNameAndRemove) {
  engine_.setContainers(base::json::parse(R"([{"Id":"c1","Names":["/Web"]},)"
                                          R"({"Id":"c2","Names":["/web"]}])")
                            .value());
  auto found = client_.FindByName(bg(), "web");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, "c2");
  auto none = client_.FindByName(bg(), "WEB");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  EXPECT_TRUE(client_.RemoveContainer(bg(), "ghost", false));
  EXPECT_EQ(engine_.requestsTo("DELETE", "/containers/ghost")[0].query, "v=1");
}

TEST_F(EngineTest, ExecCapturesOutputAndExitCode) {
  withDatabase();
  engine_.queueExec({.frames = {{2, "only err\n"}}});
  engine_.queueExec({.frames = {{1, "a"}, {2, "b"}}, .exitCode = 1});
  auto errOnly = client_.Exec(bg(), "db", {"sh", "-c", "echo only err >&2"});
  ASSERT_TRUE(errOnly) << errOnly.error().message();
  EXPECT_EQ(errOnly->output, "only err\n");
  EXPECT_EQ(errOnly->exitCode, 0);
  auto one = client_.Exec(bg(), "db", {"false"});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->exitCode, 1);
  EXPECT_EQ(one->output, "ab");

  auto creates = engine_.requestsTo("POST", "/containers/db/exec");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[1].body, R"({"AttachStdout":true,"AttachStderr":true,"Cmd":["false"]})");
  auto starts = engine_.requestsTo("POST", "/exec/");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].body, R"({"Detach":false,"Tty":false})");
}

TEST_F(EngineTest, ExecPastTheCapOrStillRunningFails) {
  withDatabase();
  engine_.queueExec({.frames = {{1, std::string(1u << 20, 'x')}}, .runningInspects = 5});
  auto big = client_.Exec(bg(), "db", {"yes"});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "docker: exec output exceeds 1 MiB");

  // Reported running once, then done: the second look counts.
  engine_.queueExec({.frames = {{1, "ok"}}, .exitCode = 4, .runningInspects = 1});
  auto late = client_.Exec(bg(), "db", {"x"});
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->exitCode, 4);

  engine_.queueExec({.frames = {{1, "ok"}}, .runningInspects = 2});
  auto running = client_.Exec(bg(), "db", {"x"});
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message(), "docker: exec still running after its output ended");
}

std::string readAll(Source& s, size_t chunk = 4096) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = s.read(std::span<char>(buf.data(), buf.size()));
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

TEST_F(EngineTest, ExecStreamDeliversStandardOutputOnly) {
  withDatabase();
  engine_.queueExec({.frames = {{1, "one "}, {2, "noise"}, {1, std::string(300000, 'y')}}});
  auto s = client_.ExecStream(bg(), "db", {"pg_dump"});
  ASSERT_TRUE(s) << s.error().message();
  std::string got = readAll(**s);
  EXPECT_EQ(got, "one " + std::string(300000, 'y'));
  EXPECT_TRUE((*s)->close());
  EXPECT_EQ(engine_.requestsTo("POST", "/containers/db/exec")[0].body,
            R"({"AttachStdout":true,"AttachStderr":false,"Cmd":["pg_dump"]})");

  // Closing early ends the transfer.
  engine_.queueExec({.frames = {{1, std::string(8u << 20, 'z')}}});
  auto early = client_.ExecStream(bg(), "db", {"pg_dump"});
  ASSERT_TRUE(early);
  char buf[16];
  ASSERT_TRUE((*early)->read(std::span<char>(buf, sizeof buf)));
  EXPECT_TRUE((*early)->close());

  engine_.answer("POST", "/exec/nope/start", 404, R"({"message":"No such exec instance: nope"})");
  engine_.answer("POST", "/containers/db2/exec", 201, R"({"Id":"nope"})");
  auto refused = client_.ExecStream(bg(), "db2", {"x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "docker: No such exec instance: nope");
}

}  // namespace
}  // namespace runner::docker
