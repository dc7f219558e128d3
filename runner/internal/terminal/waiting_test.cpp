#include "runner/internal/terminal/waiting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner::terminal {
namespace {

TEST(WaitingIn, Table) {
  struct Case {
    std::string name;
    std::string raw;
    bool want;
  };
  const std::string filler(1300, 'z');
  std::vector<Case> cases = {
      {"empty", "", false},
      {"only escapes and blanks", "\x1b[2J\x1b[H\x1b]0;title\x07 \r\n\t ", false},
      {"idle shell prompt", "\x1b[1;32mme@host\x1b[0m:~$ ", false},
      {"overwrite question", "cp: target exists\r\nOverwrite? [y/N] ", true},
      {"question on the second-last line", "Overwrite? [y/N]\r\n> \r\n", true},
      {"question three lines up", "Continue? (yes/no)\r\nfirst\r\nsecond\r\n", false},
      {"password prompt", "Password: ", true},
      {"sudo names the user after the word", "[sudo] password for me: ", false},
      {"ssh passphrase", "Enter passphrase for key '/home/me/.ssh/id_ed25519': ", false},
      {"ssh passphrase with colon at the end", "Enter passphrase: ", true},
      {"apt continue", "Do you want to continue? [Y/n] ", true},
      {"agent permission prompt",
       "\x1b[1mBash command\x1b[0m\r\n  rm -rf build\r\n\r\n"
       "\x1b[1mDo you want to proceed?\x1b[0m\r\n\x1b[36m\u276F 1. Yes\x1b[0m\r\n  2. No\r\n",
       true},
      {"agent permission prompt while busy",
       "Do you want to proceed?\r\n\u2733 Working\u2026 (12s \u00b7 esc to interrupt)\r\n", false},
      {"question split by colours", "\x1b[33mAllow\x1b[0m \x1b[1mcommand\x1b[0m `npm test`?\r\n",
       true},
      {"trust dialog", "Do you trust the files in this folder?\r\n\u276F 1. Yes, proceed\r\n",
       true},
      {"selection list",
       "Select a model\r\n  opus\r\n\u276F sonnet\r\nEnter to select \u00b7 Esc\r\n", true},
      {"press enter", "Login successful. Press Enter to continue\u2026", true},
      {"busy spinner with interrupt hint",
       "\r\x1b[2K\u280B Thinking\u2026 (ctrl+c to interrupt)\r\x1b[2K\u2819 Thinking\u2026", false},
      {"busy with ctrl+c to stop", "Running tests (ctrl+c to stop)\r\n", false},
      {"busy marker beyond the busy window",
       "esc to interrupt\r\n" + filler + "\r\nDo you want to proceed?\r\n", true},
      {"question beyond the question window",
       "Do you want to go on now\r\n" + std::string(250, 'y') + "\r\n", false},
      {"carriage returns go before lines are split", "Proceed?\rprogress 50%\r\n", false},
      {"plain output", "Compiled 42 files in 3.1s\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(waitingIn(c.raw), c.want) << c.name;
}

TEST(LastLines, SkipsBlankLinesLastFirst) {
  auto got = lastLines("one\r\n\r\n  two  \r\n \r\nthree\n\n", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "three");
  EXPECT_EQ(got[1], "two");
}

TEST(RemoveEscapes, Table) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"\x1b[?25l\x1b[38;5;208mhi\x1b[0m", "hi"},
      {"\x1b]0;t\x07x", "x"},
      {"\x1bPq#0\x1b\\y", "y"},
      {"\x1b(0box\x1b(B", "box"},
      {"\x1b=\x1b>k", "k"},
      {"\x1b[1;", "[1;"},  // no final byte: only the ESC goes
      {"a\r\n\tb\x7f\x01", "a\n\tb"},
  };
  for (const auto& c : cases) EXPECT_EQ(removeEscapes(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace runner::terminal
