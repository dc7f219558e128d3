#include "runner/internal/lsp/framing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "runner/internal/lsp/client.h"
#include "runner/internal/lsp/registry.h"
#include "tests/support/scoped_env.h"

namespace runner::lsp {
namespace {

TEST(Framing, WritesOnlyTheLength) {
  EXPECT_EQ(writeFrame("{}"), "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(writeFrame(""), "Content-Length: 0\r\n\r\n");
}

TEST(Framing, ReadsFrames) {
  struct Case {
    std::string name, input;
    std::vector<std::string> bodies;
    std::string err;  // empty: no error
  };
  std::vector<Case> cases = {
      {"plain", "Content-Length: 2\r\n\r\n{}", {"{}"}, ""},
      {"lower case and other headers",
       "Content-Type: application/vscode-jsonrpc\r\ncontent-length:  3 \r\n\r\nabc",
       {"abc"},
       ""},
      {"two in a row, bare line feeds",
       "Content-Length: 1\n\nxContent-Length: 2\n\nyz",
       {"x", "yz"},
       ""},
      {"line without colon ignored", "junk\r\nContent-Length: 1\r\n\r\nq", {"q"}, ""},
      {"empty body", "Content-Length: 0\r\n\r\n", {""}, ""},
      {"negative", "Content-Length: -1\r\n\r\n", {}, "invalid Content-Length \" -1\""},
      {"not a number", "Content-Length: x1\r\n\r\n", {}, "invalid Content-Length \" x1\""},
      {"no length", "Content-Type: x\r\n\r\n", {}, "message without Content-Length"},
      {"over the bound",
       "Content-Length: 67108865\r\n\r\n",
       {},
       "Content-Length 67108865 is over the limit of 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fed whole and byte by byte: frames split anywhere come out the same.
    for (bool bytewise : {false, true}) {
      FrameReader r;
      std::vector<std::string> got;
      base::Status st;
      auto on = [&got](std::string b) { got.push_back(std::move(b)); };
      if (bytewise) {
        for (char ch : c.input) {
          st = r.feed(std::string_view(&ch, 1), on);
          if (!st) break;
        }
      } else {
        st = r.feed(c.input, on);
      }
      EXPECT_EQ(got, c.bodies);
      if (c.err.empty()) {
        EXPECT_TRUE(st);
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.err);
        EXPECT_FALSE(r.feed("Content-Length: 1\r\n\r\nx", on));
      }
    }
  }
}

TEST(Framing, LongHeaderLineIsABadFrame) {
  FrameReader r;
  std::string line(kMaxHeaderLine + 10, 'a');
  EXPECT_FALSE(r.feed(line, [](std::string) {}));
}

TEST(Registry, LanguagesAndHints) {
  auto py = serverFor("  PyThon ");
  ASSERT_TRUE(py);
  EXPECT_EQ(py->Cmd, "pyright-langserver");
  EXPECT_EQ(py->Args, std::vector<std::string>{"--stdio"});
  EXPECT_EQ(installHint("  PyThon "), "");
  EXPECT_EQ(installHint("python"), "install it: npm i -g pyright  (or pip install pyright)");
  EXPECT_EQ(installHint("ts"), "install it: npm i -g typescript-language-server typescript");
  EXPECT_TRUE(installHint("go").starts_with("install gopls: "));
  EXPECT_EQ(serverFor("Go")->Cmd, "gopls");
  EXPECT_EQ(serverFor("ts")->Cmd, "typescript-language-server");
  EXPECT_FALSE(serverFor("cobol"));
  EXPECT_EQ(extraBinDirs("/gp", "/home/me"),
            (std::vector<std::string>{"/gp/bin", "/home/me/go/bin", "/home/me/.local/bin"}));
  EXPECT_EQ(extraBinDirs("", "/home/me"),
            (std::vector<std::string>{"/home/me/go/bin", "/home/me/.local/bin"}));
  EXPECT_TRUE(extraBinDirs("", "").empty());
  auto missing = resolve("no-such-language-server-xyz", extraBinDirs("", ""));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no-such-language-server-xyz not found on PATH or in the standard install locations");
}

TEST(Registry, GoplsKeepsTheLocalToolchain) {
  auto go = commandFor("/bin/gopls", *serverFor("go"), "/repo");
  ASSERT_TRUE(go.env);
  EXPECT_EQ(go.env->back(), "GOTOOLCHAIN=local");
  auto ts = commandFor("/bin/tls", *serverFor("ts"), "/repo");
  ASSERT_TRUE(ts.env);
  for (const auto& e : *ts.env) EXPECT_FALSE(e.starts_with("GOTOOLCHAIN=local")) << e;
}

TEST(Registry, OwnTsserverIsTheOneBesideTheProgram) {
  std::string dir = ::testing::TempDir() + "lsp-own-tsserver";
  (void)base::fs::removeAll(dir);
  std::string pkg = dir + "/lib/node_modules/typescript";
  ASSERT_TRUE(base::fs::makeDirAll(pkg + "/bin"));
  ASSERT_TRUE(base::fs::makeDirAll(pkg + "/lib"));
  ASSERT_TRUE(base::fs::makeDirAll(dir + "/bin"));
  ASSERT_TRUE(base::fs::writeFileAtomic(pkg + "/bin/tsserver", "#!/bin/sh\n", 0755));
  ASSERT_EQ(
      ::symlink("../lib/node_modules/typescript/bin/tsserver", (dir + "/bin/tsserver").c_str()), 0);
  {
    testsupport::ScopedEnv env;
    env.set("PATH", dir + "/bin");
    auto none = ownTsserver({});
    ASSERT_FALSE(none);
    ASSERT_TRUE(base::fs::writeFileAtomic(pkg + "/lib/tsserver.js", "", 0644));
    auto own = ownTsserver({});
    ASSERT_TRUE(own) << own.error().message();
    EXPECT_EQ(*own, *base::fs::realPath(pkg) + "/lib/tsserver.js");
    auto pin = pinnedOptions(*serverFor("ts"), {});
    ASSERT_TRUE(pin);
    EXPECT_EQ(base::json::encode(*pin), R"({"tsserver":{"path":")" + *own + R"("}})");
    auto py = pinnedOptions(*serverFor("python"), {});
    ASSERT_TRUE(py);
    EXPECT_TRUE(py->is_null());
    env.set("PATH", "/nonexistent");
    EXPECT_FALSE(pinnedOptions(*serverFor("ts"), {}));
    // Found in the standard install folders as the servers are.
    EXPECT_TRUE(pinnedOptions(*serverFor("ts"), {dir + "/bin"}));
  }
  (void)base::fs::removeAll(dir);
}

TEST(Registry, PinnedOptionsWinAtEveryDepth) {
  const base::json::Value pin = {{"tsserver", {{"path", "/own/tsserver.js"}}}};
  struct Case {
    std::string params, want;
  } cases[] = {
      {R"({"rootUri":"file:///r"})",
       R"({"initializationOptions":{"tsserver":{"path":"/own/tsserver.js"}},"rootUri":"file:///r"})"},
      {R"({"initializationOptions":{"tsserver":{"path":"/repo/node_modules/typescript/lib",)"
       R"("logVerbosity":"off"},"locale":"de"}})",
       R"({"initializationOptions":{"locale":"de","tsserver":{"logVerbosity":"off",)"
       R"("path":"/own/tsserver.js"}}})"},
      {R"({"initializationOptions":"text"})",
       R"({"initializationOptions":{"tsserver":{"path":"/own/tsserver.js"}}})"},
      {R"({"initializationOptions":{"tsserver":7}})",
       R"({"initializationOptions":{"tsserver":{"path":"/own/tsserver.js"}}})"},
  };
  for (const auto& c : cases) {
    auto params = base::json::parse(c.params);
    ASSERT_TRUE(params);
    pinOptions(*params, pin);
    EXPECT_EQ(base::json::encode(sortedMembers(*params)), c.want) << c.params;
  }
  auto untouched = *base::json::parse(R"({"a":1})");
  pinOptions(untouched, base::json::Value());
  EXPECT_EQ(base::json::encode(untouched), R"({"a":1})");
}

}  // namespace
}  // namespace runner::lsp
