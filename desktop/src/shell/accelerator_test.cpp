#include "desktop/src/shell/accelerator.h"

#include <gtest/gtest.h>

namespace desktop::shell {
namespace {

TEST(GtkAccelerator, TranslatesTheShellSyntax) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"CmdOrCtrl+Alt+Q", "<Control><Alt>q"},
      {"CmdOrCtrl+R", "<Control>r"},
      {"Ctrl+Cmd+F", "<Control><Super>f"},
      {"Shift+CmdOrCtrl+N", "<Shift><Control>n"},
      {"Alt+Space", "<Alt>space"},
      {"alt+space", "<Alt>space"},
      {"Super+F12", "<Super>F12"},
      {"Ctrl++", "<Control>plus"},
      {"Ctrl+Plus", "<Control>plus"},
      {"Alt+KeyD", "<Alt>d"},
      {"Alt+Digit1", "<Alt>1"},
      {"Ctrl+Ctrl+A", "<Control>a"},
      // The palette's built-in candidates.
      {"Alt+Shift+Space", "<Alt><Shift>space"},
      {"Control+Alt+Space", "<Control><Alt>space"},
      {"Control+Shift+Space", "<Control><Shift>space"},
  };
  for (const auto& c : cases) {
    auto r = gtkAccelerator(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(GtkAccelerator, RefusesWhatItCannotRead) {
  for (const char* bad : {"", "Ctrl+", "Hyper+A", "Ctrl+F25", "Ctrl+F0", "Ctrl+F001",
                          "Alt+F99999999999", "Ctrl+Nope", "A+B"}) {
    EXPECT_FALSE(gtkAccelerator(bad)) << bad;
  }
  auto none = gtkAccelerator("none");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "bad accelerator \"none\"");
}

}  // namespace
}  // namespace desktop::shell
