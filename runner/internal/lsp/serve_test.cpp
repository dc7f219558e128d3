#include "runner/internal/lsp/serve.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/server.h"
#include "base/json.h"
#include "runner/internal/lsp/fake_server_test.h"

namespace runner::lsp {
namespace {

base::Context within(base::Duration d) {
  static std::vector<base::CancelFunc> keep;
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), d);
  keep.push_back(cancel);
  return ctx;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "lspbridge.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The fake stands in for gopls on PATH.
    ASSERT_TRUE(base::fs::writeFileAtomic(base::fs::join(dir_, "gopls"),
                                          std::string("#!/usr/bin/perl\n") + kFakeServer, 0755));
    if (const char* p = ::getenv("PATH")) oldPath_ = p;
    ::setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::Request& r) {
          base::http::AcceptOptions opts;
          opts.ws.readLimit = kBridgeReadLimit;
          auto ws = base::http::accept(w, r, opts);
          if (!ws) return;
          Serve(r.context(), *ws, dir_, r.queryValue("lang"), {});
          (*ws)->closeNow();
        });
    auto l = base::http::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr_ = l->address();
    serving_ =
        std::thread([this, l = std::move(*l)]() mutable { (void)server_->serve(std::move(l)); });
  }
  void TearDown() override {
    server_->close();
    serving_.join();
    server_.reset();
    ::setenv("PATH", oldPath_.c_str(), 1);
    (void)base::fs::removeAll(dir_);
  }
  std::shared_ptr<base::http::WebSocket> dial(const std::string& lang) {
    auto ws =
        base::http::dial(within(std::chrono::seconds(10)), "ws://" + addr_ + "/lsp?lang=" + lang);
    EXPECT_TRUE(ws);
    return ws ? *ws : nullptr;
  }

  std::string dir_, addr_, oldPath_;
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
};

TEST_F(BridgeTest, UnavailableLanguages) {
  struct Case {
    std::string lang, message, hint;
  };
  std::vector<Case> cases = {
      {"cobol", "language cobol has no language server in this runner", ""},
      {"python", "pyright-langserver is not installed",
       "install it: npm i -g pyright  (or pip install pyright)"},
      {"%20Python", "pyright-langserver is not installed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    auto ws = dial(c.lang);
    ASSERT_TRUE(ws);
    auto msg = ws->read(within(std::chrono::seconds(10)));
    ASSERT_TRUE(msg);
    auto v = base::json::parse(msg->data);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["method"], "$/fh.unavailable");
    EXPECT_EQ((*v)["params"]["message"], c.message);
    EXPECT_EQ((*v)["params"]["hint"], c.hint);
    auto end = ws->read(within(std::chrono::seconds(10)));
    ASSERT_FALSE(end);
    ASSERT_TRUE(ws->closeStatus());
    EXPECT_EQ(ws->closeStatus()->code, 1000);
    EXPECT_EQ(ws->closeStatus()->reason, "language server unavailable");
  }
}

TEST_F(BridgeTest, RelaysBothWaysAndEndsWithTheServer) {
  auto ws = dial("go");
  ASSERT_TRUE(ws);
  auto ctx = within(std::chrono::seconds(10));
  ASSERT_TRUE(ws->writeBinary(ctx, "ignored"));
  // A page message over the old 32 KiB limit goes through.
  std::string pad(100000, 'p');
  ASSERT_TRUE(ws->writeText(
      ctx, R"({"id":7,"jsonrpc":"2.0","method":"echo","params":{"pad":")" + pad + "\"}}"));
  auto note = ws->read(ctx);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->data, R"({"jsonrpc":"2.0","method":"window/logMessage","params":{}})");
  auto reply = ws->read(ctx);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, R"({"id":7,"jsonrpc":"2.0","result":{"echo":{"pad":")" + pad + "\"}}}");
  ASSERT_TRUE(ws->writeText(ctx, R"({"id":8,"jsonrpc":"2.0","method":"die","params":{}})"));
  EXPECT_FALSE(ws->read(ctx));
  EXPECT_FALSE(ctx.done());
}

TEST_F(BridgeTest, TheTypeScriptServerIsHeldToTheRunnersOwnCompiler) {
  const std::string log = base::fs::join(dir_, "ts.log");
  ASSERT_TRUE(base::fs::writeFileAtomic(base::fs::join(dir_, "server.pl"), kFakeServer, 0644));
  ASSERT_TRUE(base::fs::writeFileAtomic(
      base::fs::join(dir_, "typescript-language-server"),
      "#!/bin/sh\nLSP_LOG='" + log + "' exec perl '" + dir_ + "/server.pl'\n", 0755));
  auto ctx = within(std::chrono::seconds(10));
  {
    auto ws = dial("ts");
    ASSERT_TRUE(ws);
    auto msg = ws->read(ctx);
    ASSERT_TRUE(msg);
    auto v = base::json::parse(msg->data);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["method"], "$/fh.unavailable");
    EXPECT_EQ((*v)["params"]["message"], "tsserver is not installed");
  }
  const std::string pkg = base::fs::join(dir_, "typescript");
  ASSERT_TRUE(base::fs::makeDirAll(pkg + "/bin"));
  ASSERT_TRUE(base::fs::makeDirAll(pkg + "/lib"));
  ASSERT_TRUE(base::fs::writeFileAtomic(pkg + "/bin/tsserver", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(base::fs::writeFileAtomic(pkg + "/lib/tsserver.js", "", 0644));
  ASSERT_EQ(::symlink("typescript/bin/tsserver", base::fs::join(dir_, "tsserver").c_str()), 0);
  const std::string own = *base::fs::realPath(pkg) + "/lib/tsserver.js";

  auto ws = dial("ts");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(
      ws->writeText(ctx, R"({"id":1,"jsonrpc":"2.0","method":"echo","params":{"initialize":1}})"));
  ASSERT_TRUE(ws->writeText(
      ctx, R"({"id":2,"jsonrpc":"2.0","method":"initialize","params":{"initializationOptions":)"
           R"({"tsserver":{"path":"/repo/node_modules/typescript/lib"},"locale":"de"}}})"));
  std::vector<base::json::Value> replies;
  while (replies.size() < 2) {
    auto msg = ws->read(ctx);
    ASSERT_TRUE(msg);
    auto v = base::json::parse(msg->data);
    ASSERT_TRUE(v);
    if (v->contains("id")) replies.push_back(*v);
  }
  EXPECT_EQ(base::json::encode(replies[0]["result"]), R"({"echo":{"initialize":1}})");
  EXPECT_EQ(replies[1]["result"]["echo"]["initializationOptions"]["tsserver"]["path"], own);
  EXPECT_EQ(replies[1]["result"]["echo"]["initializationOptions"]["locale"], "de");
}

}  // namespace
}  // namespace runner::lsp
