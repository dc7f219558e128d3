#include "runner/internal/lsp/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/internal/lsp/registry.h"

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
      frameReader r;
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
  frameReader r;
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

}  // namespace
}  // namespace runner::lsp
