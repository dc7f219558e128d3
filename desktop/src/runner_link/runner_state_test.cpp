#include "desktop/src/runner_link/runner_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/fs.h"
#include "base/http/server.h"
#include "base/strings.h"
#include "tests/support/fake_runner.h"
#include "tests/support/tempdir.h"

namespace desktop::runner_link {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  auto t = base::fs::readFile(p.string());
  return t ? *t : std::string();
}

TEST(RunnerToken, KeptOrReplaced) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool kept;
  };
  const std::string forty(40, 'k');
  const Case cases[] = {
      {"40 valid characters between blanks", "  " + forty + "\n", true},
      {"letters, digits, - and _", "Ab-_09" + std::string(26, 'z'), true},
      {"31 characters", std::string(31, 'a'), false},
      {"a full stop among 64", std::string(30, 'a') + "." + std::string(33, 'b'), false},
      {"empty", "", false},
      {"no file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    fs::path file = fs::path(tmp.path()) / "data" / "app" / "runner-token";
    if (c.content) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << *c.content;
    }
    auto token = load_or_create_runner_token(file);
    ASSERT_TRUE(token) << token.error().message();
    if (c.kept) {
      EXPECT_EQ(*token, base::trim(*c.content));
      EXPECT_EQ(readAll(file), *c.content);  // not rewritten
      continue;
    }
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    EXPECT_EQ(readAll(file), *token + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (!c.content) {
      ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // A second start keeps it.
    EXPECT_EQ(load_or_create_runner_token(file).value_or(""), *token);
  }
}

TEST(RunnerToken, AFolderThatCannotBeMadeIsTheError) {
  testsupport::TempDir tmp;
  fs::path blocker = fs::path(tmp.path()) / "file";
  std::ofstream(blocker) << "x";
  EXPECT_FALSE(load_or_create_runner_token(blocker / "app" / "runner-token"));
}

TEST(RunnerHealth, AnswersThatCount) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool counts;
  };
  const Case cases[] = {
      {"200 with ok true", 200, R"({"ok":true,"build":"0.7.84"})", true},
      {"500 with ok true", 500, R"({"ok":true})", true},
      {"ok the text true", 200, R"({"ok":"true"})", false},
      {"ok the number 1", 200, R"({"ok":1})", false},
      {"ok false", 200, R"({"ok":false})", false},
      {"no ok", 200, R"({"build":"0.7.84"})", false},
      {"not JSON", 200, "ok", false},
      {"an array", 200, "[true]", false},
  };
  testsupport::FakeRunner fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  RunnerHost host(fake.address());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.always("/healthz", {c.status, c.body});
    auto h = get_runner_health(host, "tok", kHealthLimit);
    EXPECT_EQ(h.has_value(), c.counts);
  }
  auto seen = fake.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().authorization, "Bearer tok");
}

TEST(RunnerHealth, NoRunnerIsNoAnswer) {
  auto l = base::http::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = l->address();
  l->close();
  EXPECT_FALSE(get_runner_health(RunnerHost(addr), "tok", kHealthLimit));
}

TEST(RunnerHealth, MembersReadOnlyInTheirForm) {
  auto h = parse_runner_health(
      R"({"ok":true,"build":7,"pid":1.5,"busy":-1,"liveShells":2,"extra":[1]})");
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->build);
  EXPECT_FALSE(h->pid);
  EXPECT_FALSE(h->busy);
  EXPECT_EQ(h->live_shells, 2u);
  h = parse_runner_health(R"({"ok":true,"build":"dev","pid":2147483648})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->build, "dev");
  EXPECT_EQ(h->pid, 2147483648u);
}

TEST(LiveWork, Table) {
  struct Case {
    std::string body;  // empty: no answer
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {R"({"ok":true,"busy":-1,"liveShells":2})", 2},
      {R"({"ok":true,"busy":3})", 3},
      {R"({"ok":true,"busy":1.5})", std::nullopt},
      {R"({"ok":true,"busy":4,"liveShells":1})", 4},
      {R"({"ok":true,"busy":0,"liveShells":0})", 0},
      {R"({"ok":true})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto h = c.body.empty() ? std::nullopt : parse_runner_health(c.body);
    EXPECT_EQ(live_work(h), c.want);
  }
}

TEST(ParseRunnerPid, Table) {
  struct Case {
    std::string text;
    std::optional<pid_t> want;
  };
  const Case cases[] = {
      {"1\n", std::nullopt},
      {"  4242 \n", 4242},
      {"+77", 77},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"++3", std::nullopt},
      {"0", std::nullopt},
      {"2", 2},
      {"1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_runner_pid(c.text), c.want);
  }
}

TEST(OtherRunnerPids, ExactProgramNameAndNotOurselves) {
  std::vector<ProcessRecord> list = {
      {10, "/opt/vemora/fh-runner"}, {11, "/opt/vemora/fh-runner.exe"},
      {12, "/opt/FH-RUNNER"},        {13, "fh-runner"},
      {14, "/usr/bin/sleep"},        {20, "/x/fh-runner"},
  };
  EXPECT_EQ(other_runner_pids(list, 20), (std::vector<pid_t>{10, 13}));
  EXPECT_EQ(other_runner_pids(list, -3), (std::vector<pid_t>{10, 13, 20}));
}

TEST(ProcessChecks, OwnProcessIsKnownAndNotARunner) {
  auto exe = process_executable(::getpid());
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(is_runner_process(::getpid()));
  EXPECT_FALSE(is_runner_process(std::nullopt));
  bool listed = false;
  for (const auto& p : list_processes()) {
    EXPECT_GT(p.pid, 1);
    listed = listed || p.pid == ::getpid();
  }
  EXPECT_TRUE(listed);
}

TEST(RunnerPortTaken, ListeningRefusedAndUnparsable) {
  auto l = base::http::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = l->address();
  EXPECT_TRUE(runner_port_taken(RunnerHost(addr)));
  l->close();
  EXPECT_FALSE(runner_port_taken(RunnerHost(addr)));
  for (const char* bad : {"127.0.0.1", "127.0.0.1:x", "nohost:80", "127.0.0.1:0", ""}) {
    EXPECT_FALSE(runner_port_taken(RunnerHost(bad))) << bad;
  }
}

TEST(NodeFilePath, UnderHomeOrNone) {
  EXPECT_EQ(node_file_path({{"HOME", "/h/me"}}), fs::path("/h/me/.vemora/node.json"));
  EXPECT_FALSE(node_file_path(base::Environment()));
  EXPECT_FALSE(node_file_path({{"HOME", ""}}));
}

TEST(RunnerThreads, JoinWaitsForThreadsStartedByThreads) {
  std::atomic<int> ran{0};
  {
    RunnerThreads threads;
    threads.start([&] {
      ++ran;
      threads.start([&] { ++ran; });
    });
    threads.join();
    EXPECT_EQ(ran.load(), 2);
  }
}

}  // namespace
}  // namespace desktop::runner_link
