#include "runner/internal/terminal/preview.h"

#include <gtest/gtest.h>

#include <string>

namespace runner::terminal {
namespace {

struct PreviewCase {
  std::string name;
  std::string raw;
  std::string want;
};

TEST(Preview, Table) {
  const std::string longLine =
      "Running the integration suite against the staging database with verbose logging enabled "
      "for every step";
  const std::string hundred(100, 'a');
  std::vector<PreviewCase> cases = {
      {"empty", "", ""},
      {"only escapes and blanks", "\x1b[2J\x1b[H  \r\n\t\x1b[0m\r\n", ""},
      {"shell prompt then bare prompt", "~/site$ npm run build\r\nbuilt in 2s\r\n~/site$ ",
       "npm run build"},
      {"coloured prompt",
       "\x1b[1;32muser@host\x1b[0m:\x1b[1;34m~/src/app\x1b[0m$ git commit -am fixes\r\n"
       "[main 1a2b3c] fixes\r\n\x1b[1;32muser@host\x1b[0m:\x1b[1;34m~/src/app\x1b[0m$ ",
       "git commit -am fixes"},
      {"zsh percent prompt", "me@box ~/work % cargo test --release\r\nok\r\n",
       "cargo test --release"},
      {"short command falls back to the longest line",
       "~/x$ ls -la\r\ntotal 8\r\ndrwxr-xr-x 2 me me 4096 Jan 1 README.md\r\n~/x$ ",
       "drwxr-xr-x 2 me me 4096 Jan 1 README.md"},
      {"agent input line",
       "\x1b[2m\u256d\u2500\u2500\u2500\u256e\x1b[0m\r\n\u276F fix the flaky login test\r\n"
       "\x1b[2m  ? for shortcuts\x1b[0m\r\n",
       "fix the flaky login test"},
      {"angle prompt", "> explain the retry logic in the client\r\n",
       "explain the retry logic in the client"},
      {"status and chrome lines are skipped",
       "Compiling 42 files...\r\n\u2733 Thinking\u2026\r\nBrewed for 12s\r\n"
       "  esc to interrupt\r\n\u23F5\u23F5 bypass permissions on (shift+tab to cycle)\r\n",
       "Compiling 42 files..."},
      {"one word with an ellipsis is not meaningful", "Loading\u2026\r\nok\r\n", ""},
      {"agent word is never a preview", "spawning the build agent now please\r\nfine\r\n", "fine"},
      {"gap note is never a preview",
       "done\r\n\r\n[\u2026transcript gap: 4096 bytes dropped, the disk fell behind\u2026]\r\n",
       "done"},
      {"bare prompts are not lines", "root@host:/# \r\n", ""},
      {"spinner frames overwrite with carriage returns",
       "\r\u280B Installing packages\r\u2819 Installing packages\r\u2839 Installing packages\r\n",
       "\u2839 Installing packages"},
      {"long line is cut", longLine + "\r\n", longLine.substr(0, 96) + "\u2026"},
      {"cut trims before the ellipsis", std::string(95, 'b') + " tail of the line\r\n",
       std::string(95, 'b') + "\u2026"},
      {"longest prompt wins over later shorter ones",
       "~/a$ make test-integration-all\r\n~/a$ git status --short\r\n",
       "make test-integration-all"},
      {"equal prompts: the latest wins", "~/a$ echo aaaaaaaaaaaaa\r\n~/a$ echo bbbbbbbbbbbbb\r\n",
       "echo bbbbbbbbbbbbb"},
      {"title sequence is removed",
       "\x1b]0;vim notes.md\x07\x1b[?1049h~/n$ vim notes.md --clean\r\n", "vim notes.md --clean"},
      {"marker too far into the line is not a prompt",
       hundred + "/" + std::string(30, 'c') + "$ this is not a typed command\r\n",
       hundred + "/" + std::string(30, 'c') + "$ this is not a typed command"},
  };
  // The last case is cut: its line is longer than 96 characters.
  cases.back().want = cases.back().want.substr(0, 96) + "\u2026";
  for (const auto& c : cases) {
    EXPECT_EQ(Preview(c.raw), c.want) << c.name;
  }
}

TEST(Preview, CountsCharactersNotBytes) {
  // 100 two-byte letters: cut after 96 characters, not 96 bytes.
  std::string line;
  for (int i = 0; i < 100; ++i) line += "\u00e9";
  std::string want;
  for (int i = 0; i < 96; ++i) want += "\u00e9";
  EXPECT_EQ(Preview(line + "\n"), want + "\u2026");
}

TEST(Preview, ReadsOnlyTheLastWindow) {
  std::string raw = "~/p$ the earliest request typed here\r\n";
  raw += std::string(300000, 'x');
  raw += "\r\nshort tail words\r\n";
  // The prompt line lies before the window; the long line of x is the longest left.
  EXPECT_EQ(Preview(raw), std::string(96, 'x') + "\u2026");
}

TEST(Preview, PromptSearchStopsAfter200Lines) {
  std::string raw = "~/p$ a command typed long ago\r\n";
  for (int i = 0; i < 200; ++i) raw += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(Preview(raw), "line 199");
}

TEST(StripANSI, Table) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"a\x1b[5~b", "a"},  // the tilde is no letter: the sequence runs to the next letter
      {"\x1b]2;title\x07text", "text"},
      {"\x1b]8;;http://x\x1b\\link", "link"},
      {"\x1b(Bplain", "plain"},
      {"\x1b=keypad", "keypad"},
      {"tab\tcr\rlf\n", "tab\tcr\rlf\n"},
      {"bell\x07nul\x01", "bellnul"},
      {"del\x7f stays", "del\x7f stays"},
      {"end\x1b", "end"},
      {"\x1b[unterminated", "nterminated"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripANSI(c.in), c.want) << c.in;
}

TEST(Meaningful, Table) {
  struct Case {
    std::string line;
    bool want;
  };
  std::vector<Case> cases = {
      {"ab", false},
      {"---", false},
      {"42", false},
      {"x42", true},
      {"Thinking\u2026", false},
      {"Compiling 42 files...", true},
      {"Loading...", false},
      {"user@host:~$", false},
      {"C:\\>", false},
      {"99%", false},
      {"Context left until auto-compact: 12%", false},
      {"\u00e9t\u00e9", true},
      {"build ok", true},
  };
  for (const auto& c : cases) EXPECT_EQ(meaningful(c.line), c.want) << c.line;
}

TEST(AfterPrompt, Table) {
  struct Case {
    std::string line;
    std::string want;
    bool found;
  };
  std::vector<Case> cases = {
      {"~/site$ npm run build", "npm run build", true},
      {"$ no host before", "", false},
      {"plain$ no host characters", "", false},
      {"\u276F   write the tests  ", "write the tests", true},
      {"> ok", "", false},
      {"me@h % ", "", false},
      {"a:b$ x $ y", "", false},  // last "$ " leaves only "y"
  };
  for (const auto& c : cases) {
    auto [got, found] = afterPrompt(c.line);
    EXPECT_EQ(found, c.found) << c.line;
    EXPECT_EQ(got, c.want) << c.line;
  }
}

}  // namespace
}  // namespace runner::terminal
