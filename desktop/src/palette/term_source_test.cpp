#include "desktop/src/palette/term_source.h"

#include <gtest/gtest.h>

namespace desktop::palette {
namespace {

shell_watch::LiveShell liveShell(std::string sid, std::string scope, std::string cmd, bool busy,
                                 bool waiting, bool attached) {
  return shell_watch::LiveShell{std::move(sid), std::move(scope), std::move(cmd),
                                busy,           waiting,          attached};
}

TEST(TermSource, ShellRows) {
  TermSource term;
  EXPECT_EQ(term.name(), "term");
  PaletteContext ctx;
  ctx.sessions = {liveShell("s1", "alpha", "claude", true, true, true),
                  liveShell("s2", "", "zsh", false, false, false)};
  auto rows = term.items(ctx, "");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].key, "open/alpha/s1");
  EXPECT_EQ(rows[0].title, "Claude Code");
  EXPECT_EQ(rows[0].glyph, "◆");
  EXPECT_EQ(rows[0].subtitle, "alpha · waiting for you · open");
  EXPECT_EQ(rows[0].boost, 18);
  EXPECT_EQ(rows[0].keywords,
            (std::vector<std::string>{"terminal", "shell", "term", "console", "alpha",
                                      "Claude Code", "waiting for you"}));
  EXPECT_EQ(rows[1].key, "open//s2");
  EXPECT_EQ(rows[1].title, "Shell");
  EXPECT_EQ(rows[1].glyph, "▶");
  EXPECT_EQ(rows[1].subtitle, "this machine · idle");
  EXPECT_EQ(rows[1].boost, 3);
  EXPECT_EQ(rows[1].keywords[4], "");
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(rows[i].altLabel, "End this shell");
  EXPECT_EQ(rows[2].key, "new");
  EXPECT_EQ(rows[2].title, "New shell");
  EXPECT_EQ(rows[2].glyph, "＋");
  EXPECT_EQ(rows[2].boost, 2);
  EXPECT_EQ(rows[2].subtitle, "open one in the project you are working in");
  EXPECT_EQ(rows[2].altLabel, "");
  for (const auto& r : rows) {
    EXPECT_EQ(r.group, "Terminals");
    EXPECT_TRUE(r.runnable);
  }

  struct Label {
    const char* cmd;
    const char* label;
  };
  const Label labels[] = {
      {"claude", "Claude Code"}, {"codex", "Codex"}, {"box", "Box"}, {"Claude", "Shell"},
      {"claude-code", "Shell"},  {"shell", "Shell"}, {"", "Shell"}};
  for (const auto& l : labels) EXPECT_EQ(shell_label(l.cmd), l.label) << l.cmd;

  PaletteContext busy;
  busy.sessions = {liveShell("b", "w", "codex", true, false, false)};
  auto busyRows = term.items(busy, "");
  EXPECT_EQ(busyRows[0].boost, 8);
  EXPECT_EQ(busyRows[0].subtitle, "w · working");
}

TEST(TermSource, NoShellYet) {
  for (bool answered : {true, false}) {
    PaletteContext ctx;
    ctx.node_answered = answered;
    auto rows = TermSource().items(ctx, "x");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key, "new");
    EXPECT_EQ(rows[0].glyph, "▶");
    EXPECT_EQ(rows[0].boost, 4);
    EXPECT_EQ(rows[0].keywords,
              (std::vector<std::string>{"terminal", "shell", "term", "tty", "console", "new"}));
    EXPECT_EQ(rows[0].subtitle,
              answered ? "Nothing is running on this machine yet — open the terminals and start one"
                       : "The local node is still starting — shells appear once it answers");
  }
}

TEST(TermSource, RunAnswers) {
  TermSource term;
  PaletteContext ctx;
  ctx.sessions = {liveShell("s1", "alpha", "claude", true, true, false),
                  liveShell("s2", "", "zsh", false, false, false),
                  liveShell("x/y", "beta", "box", false, false, false)};
  struct Case {
    const char* key;
    bool alt;
    size_t action;
    const char* message;
    bool hide;
  };
  const Case cases[] = {
      {"new", false, 13, "Opening terminals", true},
      {"new", true, 13, "Opening terminals", true},
      {"open/alpha/s1", false, 13, "Opening terminals", true},
      {"open/alpha/s1", true, 14, "Ending the shell", true},
      {"open//s2", false, 13, "Opening terminals", true},
      {"open/s2", false, 13, "Opening terminals", true},
      {"open/beta/x/y", true, 14, "Ending the shell", true},
      {"open/beta/s1", false, 0, "That shell is no longer running on this machine", false},
      {"open/", false, 0, "That shell is no longer running on this machine", false},
      {"open", false, 0, "Unknown terminal command", false},
      {"New", false, 0, "Unknown terminal command", false},
  };
  for (const auto& c : cases) {
    PaletteOutcome out = term.run(ctx, c.key, "", c.alt);
    EXPECT_EQ(out.action.index(), c.action) << c.key;
    EXPECT_EQ(out.message, c.message) << c.key;
    EXPECT_EQ(out.hide, c.hide) << c.key;
  }
  auto opened = std::get<action::OpenSurface>(term.run(ctx, "open//s2", "", false).action);
  EXPECT_EQ(opened.path, "/terminals");
  EXPECT_EQ(opened.focus, "s2");
  EXPECT_EQ(std::get<action::OpenSurface>(term.run(ctx, "new", "", false).action).focus, "");
  auto ended = std::get<action::EndShell>(term.run(ctx, "open/beta/x/y", "", true).action);
  EXPECT_EQ(ended.workspace, "beta");
  EXPECT_EQ(ended.shell, "x/y");
}

}  // namespace
}  // namespace desktop::palette
