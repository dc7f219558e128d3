#include "desktop/src/palette/palette_item.h"

#include <gtest/gtest.h>

namespace desktop::palette {
namespace {

TEST(PaletteRecords, StatusWithoutHitsKeepsEveryMember) {
  PaletteStatus status;
  status.clipLimit = 48;
  EXPECT_EQ(shell::jsonText(to_json(status)),
            R"({"hotkey":"","hits":[],"shelves":[],"clipCount":0,"clipLimit":48})");

  status.hotkey = "Alt+Space";
  status.hits.push_back(
      PaletteHit{"app:quit", "Quit Vemora", "", "⏻", "Vemora", true, "", {0, 5}, 12});
  status.shelves = {{"Vemora", 1}, {"Projects", 3}};
  status.clipCount = 2;
  EXPECT_EQ(shell::jsonText(to_json(status)),
            R"({"hotkey":"Alt+Space","hits":[{"id":"app:quit","title":"Quit Vemora",)"
            R"("subtitle":"","glyph":"⏻","group":"Vemora","runnable":true,"altLabel":"",)"
            R"("positions":[0,5],"score":12}],"shelves":[{"name":"Vemora","count":1},)"
            R"({"name":"Projects","count":3}],"clipCount":2,"clipLimit":48})");
}

TEST(PaletteRecords, RunAnswer) {
  EXPECT_EQ(shell::jsonText(to_json(PaletteRunAnswer{"Window shown", true})),
            R"({"message":"Window shown","close":true})");
  EXPECT_EQ(shell::jsonText(to_json(PaletteRunAnswer{})), R"({"message":"","close":false})");
}

}  // namespace
}  // namespace desktop::palette
