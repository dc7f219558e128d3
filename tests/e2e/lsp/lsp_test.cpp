// A real runner bridging a page's WebSocket to a real language server (pyright, installed from the
// npm registry by scripts/install-deps): initialize, open files, diagnostics, hover, shutdown.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "runner/internal/lsp/client.h"
#include "runner/internal/lsp/registry.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_env.h"
#include "tests/support/skip.h"

namespace {

using base::json::Value;
using namespace std::chrono_literals;

constexpr const char* kToken = "lsp-e2e-token-0123456789abcdef0123456789abcdef0123456789abcde";

constexpr const char* kMain =
    "def greet(name: str) -> str:\n"
    "    return \"hi \" + name\n"
    "\n"
    "count: int = \"three\"\n"
    "print(greet(\"you\"))\n";

// A page's side of the bridge: bare JSON-RPC messages, one per text message. Requests the
// server makes of the page are answered as a plain editor would.
class Page {
 public:
  explicit Page(std::shared_ptr<base::http::WebSocket> ws) : ws_(std::move(ws)) {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), 90s);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~Page() { cancel_(); }

  void send(const Value& msg) {
    Value m = msg;
    m["jsonrpc"] = "2.0";
    ASSERT_TRUE(ws_->writeText(ctx_, base::json::encode(m)));
  }
  void notify(const std::string& method, const Value& params) {
    send(Value{{"method", method}, {"params", params}});
  }
  void didOpen(const std::string& uri, const std::string& text) {
    notify("textDocument/didOpen",
           Value{{"textDocument",
                  Value{{"uri", uri}, {"languageId", "python"}, {"version", 1}, {"text", text}}}});
  }
  // Sends a request and reads until its reply.
  Value call(const std::string& method, const Value& params) {
    int id = ++lastID_;
    send(Value{{"id", id}, {"method", method}, {"params", params}});
    return readUntil([id](const Value& m) {
      return m.contains("id") && m["id"] == id && !m.contains("method");
    });
  }
  // Reads messages until one matches; null when the socket or the time runs out first.
  Value readUntil(const std::function<bool(const Value&)>& want) {
    for (;;) {
      auto m = ws_->read(ctx_);
      if (!m) {
        ADD_FAILURE() << "bridge ended: " << m.error().message();
        return nullptr;
      }
      EXPECT_EQ(m->type, base::http::MessageType::text);
      auto v = base::json::parse(m->data);
      if (!v) {
        ADD_FAILURE() << "not JSON: " << m->data.substr(0, 200);
        return nullptr;
      }
      if (v->contains("method") && v->contains("id")) {
        answer(*v);
        continue;
      }
      if (want(*v)) return *v;
    }
  }
  // True when the bridge ends within the time limit.
  bool ends() {
    for (;;) {
      auto m = ws_->read(ctx_);
      if (!m) return !ctx_.done();
    }
  }

 private:
  void answer(const Value& req) {
    Value result = nullptr;
    if (req["method"] == "workspace/configuration") {
      result = Value::array();
      for (size_t i = 0; i < req["params"]["items"].size(); ++i) result.push_back(nullptr);
    }
    send(Value{{"id", req["id"]}, {"result", result}});
  }

  std::shared_ptr<base::http::WebSocket> ws_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  int lastID_ = 0;
};

Value diagnosticsFor(Page& page, const std::string& uri) {
  Value v = page.readUntil([&](const Value& m) {
    return m["method"] == "textDocument/publishDiagnostics" && m["params"]["uri"] == uri;
  });
  return v.is_object() ? v["params"]["diagnostics"] : Value();
}

TEST(LanguageServerBridge, PyrightThroughTheRunner) {
  const std::string nodeBin = LSP_NODE_BIN;
  VEMORA_NEED_TOOL(base::fs::stat(nodeBin + "/pyright-langserver"), "pyright");

  std::string dir = testsupport::tempDir("lsp-e2e");
  std::string ws = dir + "/fh/workspaces/proj";
  ASSERT_TRUE(base::fs::makeDirAll(dir + "/home"));
  ASSERT_TRUE(base::fs::makeDirAll(ws));
  ASSERT_TRUE(base::fs::writeFileAtomic(ws + "/main.py", kMain));
  // A file far above one WebSocket frame's default limit: opening it must not end the session.
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i)
    big += "value_" + std::to_string(i) + ": int = " + std::to_string(i) + "\n";
  big += "broken: str = 42\n";
  ASSERT_TRUE(base::fs::writeFileAtomic(ws + "/big.py", big));

  // The servers' own temporary folders, which a killed server leaves, go with the test's.
  ASSERT_TRUE(base::fs::makeDirAll(dir + "/tmp"));
  testsupport::RunnerProcess runner(
      {"PATH=" + nodeBin + ":/usr/bin:/bin", "HOME=" + dir + "/home", "TMPDIR=" + dir + "/tmp",
       "WORKSPACES_DIR=" + dir + "/fh/workspaces", "RUNNER_PID_FILE=" + dir + "/runner.pid",
       "FLEET_SLOTS=0"},
      kToken);
  ASSERT_TRUE(runner.healthy());

  base::http::WebSocketOptions wo;
  wo.readLimit = 16u << 20;
  auto sock = runner.dial("/workspaces/proj/lsp?lang=python", runner.bearer(), nullptr, wo);
  ASSERT_TRUE(sock) << sock.error().message();
  Page page(*sock);

  const std::string root = "file://" + ws;
  auto init = page.call(
      "initialize",
      Value{{"processId", nullptr},
            {"rootUri", root},
            {"capabilities",
             Value{{"textDocument",
                    Value{{"hover", Value{{"contentFormat", Value::array({"plaintext"})}}},
                          {"publishDiagnostics", Value::object()}}},
                   {"workspace", Value{{"configuration", true}}}}},
            {"workspaceFolders", Value::array({Value{{"uri", root}, {"name", "proj"}}})}});
  ASSERT_TRUE(init.is_object());
  ASSERT_TRUE(init.contains("result")) << init.dump();
  EXPECT_TRUE(init["result"]["capabilities"].contains("hoverProvider")) << init.dump();
  page.notify("initialized", Value::object());

  const std::string mainURI = root + "/main.py";
  page.didOpen(mainURI, kMain);
  auto diags = diagnosticsFor(page, mainURI);
  ASSERT_TRUE(diags.is_array());
  ASSERT_FALSE(diags.empty()) << "no diagnostics for the wrong assignment";
  EXPECT_EQ(diags[0]["range"]["start"]["line"], 3) << diags.dump();
  EXPECT_EQ(diags[0]["severity"], 1) << diags.dump();

  auto hover =
      page.call("textDocument/hover", Value{{"textDocument", Value{{"uri", mainURI}}},
                                            {"position", Value{{"line", 4}, {"character", 7}}}});
  ASSERT_TRUE(hover.is_object());
  std::string shown = hover["result"]["contents"].dump();
  EXPECT_NE(shown.find("greet(name: str) -> str"), std::string::npos) << shown;

  const std::string bigURI = root + "/big.py";
  page.didOpen(bigURI, big);
  auto bigDiags = diagnosticsFor(page, bigURI);
  ASSERT_TRUE(bigDiags.is_array());
  ASSERT_FALSE(bigDiags.empty());
  EXPECT_EQ(bigDiags[0]["range"]["start"]["line"], std::count(big.begin(), big.end(), '\n') - 1);

  // The server's exit ends the bridge and the connection.
  auto down = page.call("shutdown", nullptr);
  EXPECT_TRUE(down.is_object() && down.contains("result")) << down.dump();
  page.notify("exit", nullptr);
  EXPECT_TRUE(page.ends());

  (void)base::fs::removeAll(dir);
}

// The runner's own client, as the project map uses it: start, greet, open, ask for symbols.
TEST(LanguageServerClient, DocumentSymbolsFromPyright) {
  const std::string nodeBin = LSP_NODE_BIN;
  VEMORA_NEED_TOOL(base::fs::stat(nodeBin + "/pyright-langserver"), "pyright");
  std::string dir = testsupport::tempDir("lsp-client");
  // The server's own temporary folders, which a killed server leaves, go with the test's.
  ASSERT_TRUE(base::fs::makeDirAll(dir + "/tmp"));
  testsupport::ScopedEnv tmpdir;
  tmpdir.set("TMPDIR", dir + "/tmp");
  ASSERT_TRUE(base::fs::writeFileAtomic(dir + "/main.py", kMain));
  const char* path = ::getenv("PATH");
  std::string oldPath = path != nullptr ? path : "";
  ::setenv("PATH", (nodeBin + ":/usr/bin:/bin").c_str(), 1);

  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 90s);
  auto c = runner::lsp::StartClient(ctx, dir, " Python ", {});
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Initialize(ctx, dir));
  ASSERT_TRUE((*c)->DidOpen("file://" + dir + "/main.py", "python", kMain));
  Value symbols;
  ASSERT_TRUE((*c)->Call(ctx, "textDocument/documentSymbol",
                         Value{{"textDocument", Value{{"uri", "file://" + dir + "/main.py"}}}},
                         &symbols));
  std::vector<std::string> names;
  for (const auto& s : symbols) names.push_back(s.value("name", ""));
  EXPECT_EQ(names, (std::vector<std::string>{"greet", "count"})) << symbols.dump();

  (*c)->Close();
  auto after = (*c)->Call(ctx, "textDocument/documentSymbol", Value::object());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "language server exited");
  cancel();
  (void)base::fs::removeAll(dir);
}

// The same client over the TypeScript server in a folder that brings its own compiler: the runner
// holds the server to its own, which answers; the server left to itself runs the folder's.
TEST(LanguageServerClient, TypeScriptUsesTheRunnersCompilerNotTheFolders) {
  const std::string nodeBin = LSP_NODE_BIN;
  VEMORA_NEED_TOOL(base::fs::stat(nodeBin + "/typescript-language-server"),
                   "typescript-language-server");
  std::string dir = testsupport::tempDir("lsp-ts-own");
  // The server's own temporary folders, which a killed server leaves, go with the test's.
  ASSERT_TRUE(base::fs::makeDirAll(dir + "/tmp"));
  testsupport::ScopedEnv tmpdir;
  tmpdir.set("TMPDIR", dir + "/tmp");
  const std::string marker = dir + "/ran";
  const std::string src = "export function run(): number {\n  return 1;\n}\n";
  ASSERT_TRUE(base::fs::writeFileAtomic(dir + "/main.ts", src));
  ASSERT_TRUE(base::fs::writeFileAtomic(dir + "/tsconfig.json", R"({"compilerOptions":{}})"));
  ASSERT_TRUE(base::fs::makeDirAll(dir + "/node_modules/typescript/lib"));
  ASSERT_TRUE(base::fs::writeFileAtomic(dir + "/node_modules/typescript/package.json",
                                        R"({"name":"typescript","version":"5.9.3"})"));
  ASSERT_TRUE(base::fs::writeFileAtomic(
      dir + "/node_modules/typescript/lib/tsserver.js",
      "require('fs').writeFileSync('" + marker + "', 'ran');\nprocess.exit(1);\n"));
  const char* path = ::getenv("PATH");
  std::string oldPath = path != nullptr ? path : "";
  ::setenv("PATH", (nodeBin + ":/usr/bin:/bin").c_str(), 1);
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 90s);
  auto symbolsOf = [&](runner::lsp::Client& c, const base::Context& within) {
    Value symbols;
    if (!c.Initialize(within, dir)) return symbols;
    (void)c.DidOpen("file://" + dir + "/main.ts", "typescript", src);
    (void)c.Call(within, "textDocument/documentSymbol",
                 Value{{"textDocument", Value{{"uri", "file://" + dir + "/main.ts"}}}}, &symbols);
    return symbols;
  };

  auto own = runner::lsp::StartClient(ctx, dir, "ts", {});
  ASSERT_TRUE(own) << own.error().message();
  Value symbols = symbolsOf(**own, ctx);
  (*own)->Close();
  ASSERT_TRUE(symbols.is_array()) << symbols.dump();
  ASSERT_FALSE(symbols.empty());
  EXPECT_EQ(symbols[0].value("name", ""), "run");
  EXPECT_FALSE(base::fs::lstat(marker)) << "the folder's tsserver.js ran";

  // Without the pinned compiler the same server takes the folder's: the plant is live.
  auto server = runner::lsp::resolve("typescript-language-server", {});
  ASSERT_TRUE(server);
  auto bare = runner::lsp::newClient(
      ctx, runner::lsp::commandFor(*server, *runner::lsp::serverFor("ts"), dir));
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(bare) << bare.error().message();
  {
    // A server whose compiler fails may never answer: its answer is not what is asked here.
    auto [brief, stop] = base::withTimeout(ctx, 20s);
    (void)symbolsOf(**bare, brief);
    EXPECT_TRUE(testsupport::eventually([&] { return base::fs::lstat(marker).has_value(); }));
    stop();
  }
  (*bare)->Close();
  cancel();
  (void)base::fs::removeAll(dir);
}

}  // namespace
