#include "runner/internal/lsp/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "runner/internal/lsp/fake_server_test.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_env.h"
#include "tests/support/threads.h"

namespace runner::lsp {
namespace {

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "lspclient.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    script_ = base::fs::join(dir_, "server.pl");
    log_ = base::fs::join(dir_, "log");
    ASSERT_TRUE(base::fs::writeFileAtomic(script_, kFakeServer, 0644));
  }
  void TearDown() override { (void)base::fs::removeAll(dir_); }

  std::unique_ptr<Client> start() {
    base::proc::Command cmd;
    cmd.argv = {"perl", script_};
    cmd.env = std::vector<std::string>{"LSP_LOG=" + log_, "PATH=/usr/bin:/bin"};
    auto c = newClient(base::Context::background(), std::move(cmd));
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }
  std::vector<std::string> logged() {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string dir_, script_, log_;
};

TEST_F(ClientTest, CallsAndReplies) {
  auto c = start();
  ASSERT_TRUE(c);
  base::json::Value got;
  ASSERT_TRUE(c->Call(base::Context::background(), "echo", {{"b", 1}, {"a", "x"}}, &got));
  EXPECT_EQ(base::json::encode(got), R"({"echo":{"a":"x","b":1}})");

  base::json::Value untouched = "keep";
  ASSERT_TRUE(
      c->Call(base::Context::background(), "null", base::json::Value::object(), &untouched));
  EXPECT_EQ(untouched, "keep");

  auto err = c->Call(base::Context::background(), "textDocument/documentSymbol",
                     base::json::Value::object(), &got);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "textDocument/documentSymbol: language server returned an error");

  ASSERT_TRUE(c->DidOpen("file:///a.go", "go", "package a"));
  ASSERT_TRUE(c->Call(base::Context::background(), "echo", base::json::Value::object()));
  auto lines = logged();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"id":1,"jsonrpc":"2.0","method":"echo","params":{"a":"x","b":1}})");
  EXPECT_EQ(lines[3],
            R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":)"
            R"({"languageId":"go","text":"package a","uri":"file:///a.go","version":1}}})");
}

TEST_F(ClientTest, Initialize) {
  auto c = start();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(base::Context::background(), "/home/u/app"));
  ASSERT_TRUE(c->Call(base::Context::background(), "echo", base::json::Value::object()));
  auto lines = logged();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":)"
      R"({"textDocument":{"callHierarchy":{"dynamicRegistration":false},"documentSymbol":)"
      R"({"hierarchicalDocumentSymbolSupport":true}}},"processId":null,"rootUri":)"
      R"("file:///home/u/app","workspaceFolders":[{"name":"app","uri":"file:///home/u/app"}]}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
}

TEST_F(ClientTest, ConcurrentCallsGetTheirOwnReplies) {
  auto c = start();
  ASSERT_TRUE(c);
  std::string big(100000, 'z');  // frames larger than a pipe buffer, so mixing would show
  std::vector<std::jthread> threads;
  std::vector<int> ok(16, 0);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        base::json::Value got;
        auto st = c->Call(base::Context::background(), "echo", {{"n", i}, {"pad", big}}, &got);
        if (st && got["echo"]["n"] == i && got["echo"]["pad"] == big) ++ok[i];
      }
    });
  }
  threads.clear();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ok[i], 5) << i;
}

TEST_F(ClientTest, WritesFromManyThreadsArriveWholeAndInOrder) {
  auto c = start();
  ASSERT_TRUE(c);
  constexpr int kThreads = 8, kEach = 20;
  std::string pad(100000, 'p');  // each frame larger than a pipe buffer
  std::vector<int> failed(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kEach; ++k) {
          if (!c->Notify("note", {{"k", k}, {"pad", pad}, {"t", t}})) ++failed[t];
        }
      });
    }
  }
  // The server logs in the order it reads, so once this reply is in every note is logged.
  ASSERT_TRUE(c->Call(base::Context::background(), "echo", base::json::Value::object()));
  std::vector<int> next(kThreads, 0);
  size_t notes = 0;
  for (const auto& line : logged()) {
    auto v = base::json::parse(line);
    ASSERT_TRUE(v) << line.substr(0, 200);
    if ((*v)["method"] != "note") continue;
    ++notes;
    int t = (*v)["params"]["t"].get<int>();
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ((*v)["params"]["k"], next[t]) << "thread " << t;
    EXPECT_EQ((*v)["params"]["pad"], pad);
    next[t] = (*v)["params"]["k"].get<int>() + 1;
  }
  EXPECT_EQ(notes, static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failed[t], 0) << t;
}

TEST_F(ClientTest, CloseReturnsWhileTheServerHasStoppedReading) {
  // Takes one byte, says so, then never reads again.
  base::proc::Command cmd;
  cmd.argv = {"perl", "-e",
              "binmode STDIN; read(STDIN, my $b, 1); open(my $l, '>', $ENV{LSP_LOG}) or die; "
              "print $l \"took\\n\"; close $l; sleep 600"};
  cmd.env = std::vector<std::string>{"LSP_LOG=" + log_, "PATH=/usr/bin:/bin"};
  auto made = newClient(base::Context::background(), std::move(cmd));
  ASSERT_TRUE(made);
  auto c = std::move(*made);

  // Calls whose callers gave up leave their frames queued, not a thread each.
  const size_t threadsBefore = testsupport::threadsOfThisProcess();
  auto [gone, cancel] = base::withCancel(base::Context::background());
  cancel();
  for (int i = 0; i < 100; ++i) {
    auto st = c->Call(gone, "echo", {{"pad", std::string(100000, 'q')}});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(base::kCanceled)) << st.error().message();
  }
  EXPECT_LE(testsupport::threadsOfThisProcess(), threadsBefore);

  // One write is stuck in the pipe; a caller waits for its reply and another for its write.
  ASSERT_TRUE(
      testsupport::eventually([&] { return logged() == std::vector<std::string>{"took"}; }));
  std::optional<base::Status> called, notified;
  {
    std::jthread caller([&] {
      called = c->Call(base::Context::background(), "echo", base::json::Value::object());
    });
    std::jthread notifier([&] { notified = c->Notify("note", base::json::Value::object()); });
    c->Close();
  }
  ASSERT_TRUE(called && notified);
  EXPECT_FALSE(*called);
  EXPECT_FALSE(*notified);
  EXPECT_TRUE(c->Exited());
}

TEST_F(ClientTest, ServerExitAndBadFrameEndTheClient) {
  for (std::string method : {"die", "bad"}) {
    SCOPED_TRACE(method);
    auto c = start();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->Exited());
    auto st = c->Call(base::Context::background(), method, base::json::Value::object());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "language server exited");
    EXPECT_TRUE(c->Exited());
    st = c->Call(base::Context::background(), "echo", base::json::Value::object());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "language server exited");
  }
}

TEST_F(ClientTest, ContextEndsACall) {
  auto c = start();
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  // The fake server answers every request, so only an ended context can fail this one.
  auto st = c->Call(ctx, "echo", base::json::Value::object());
  if (!st) {
    EXPECT_TRUE(st.error().is(base::kCanceled));
  }
  c->Close();
  EXPECT_FALSE(c->Call(base::Context::background(), "echo", base::json::Value::object()));
}

TEST(StartClient, Refusals) {
  auto st = StartClient(base::Context::background(), "/", "cobol", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "language cobol has no language server in this runner");

  // With no program to be found the hint follows the table's row, however the language is spelt.
  {
    testsupport::ScopedEnv env;
    env.set("PATH", "/nonexistent").set("GOPATH", "/nonexistent").set("HOME", ::testing::TempDir());
    st = StartClient(base::Context::background(), "/", " TS ", {});
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "typescript-language-server is not installed: install it: npm i -g "
            "typescript-language-server typescript");

  // The server without a compiler of the runner's own is not started: it would take a
  // repository's.
  std::string bin = ::testing::TempDir() + "lspclient-bin";
  ASSERT_TRUE(base::fs::makeDirAll(bin));
  ASSERT_TRUE(base::fs::writeFileAtomic(bin + "/typescript-language-server", "#!/bin/sh\n", 0755));
  {
    testsupport::ScopedEnv env;
    env.set("PATH", bin).set("GOPATH", "/nonexistent").set("HOME", ::testing::TempDir());
    st = StartClient(base::Context::background(), "/", "ts", {});
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "tsserver is not installed: install it: npm i -g typescript-language-server typescript");
  (void)base::fs::removeAll(bin);
}

TEST_F(ClientTest, InitializeCarriesThePinnedOptions) {
  base::proc::Command cmd;
  cmd.argv = {"perl", script_};
  cmd.env = std::vector<std::string>{"LSP_LOG=" + log_, "PATH=/usr/bin:/bin"};
  auto c = newClient(base::Context::background(), std::move(cmd),
                     base::json::Value{{"tsserver", {{"path", "/own/lib/tsserver.js"}}}});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Initialize(base::Context::background(), "/home/u/app"));
  auto lines = logged();
  ASSERT_GE(lines.size(), 1u);
  auto sent = base::json::parse(lines[0]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(base::json::encode((*sent)["params"]["initializationOptions"]),
            R"({"tsserver":{"path":"/own/lib/tsserver.js"}})");
}

}  // namespace
}  // namespace runner::lsp
