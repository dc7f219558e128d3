#include "desktop/src/mox_pet/pet_state.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/tempdir.h"

namespace desktop::mox_pet {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  auto t = base::fs::readFile(p.string());
  return t ? *t : std::string("<missing>");
}

TEST(PetSwitches, ParseTable) {
  struct Case {
    const char* text;
    bool pet, force;
  };
  const Case cases[] = {
      {"", false, false},
      {"pet=yes", true, false},
      {"pet = yes\n", true, false},
      {"pet=on\nforce=true\n", true, true},
      {"pet=TRUE", false, false},
      {"pet=2", false, false},
      {"Pet=1", false, false},
      {"pet=1=1", false, false},
      {"pet=1\npet=0\n", false, false},
      {"pet=1\r\nforce=1\r\n", true, true},
      {"pet\nforce=1", false, true},
      {"colour=1\n\nforce = on", false, true},
      {"pet=\n", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_pet_switches(c.text), std::make_pair(c.pet, c.force)) << c.text;
  }
}

TEST(PetSwitches, VoiceRate) {
  struct Case {
    std::optional<std::string_view> value;
    uint32_t rate;
  };
  const Case cases[] = {
      {"+200", 200},       {" 220 ", 220}, {"0", 0},      {"4294967295", 4294967295u},
      {"4294967296", 190}, {"-5", 190},    {"fast", 190}, {"", 190},
      {"+", 190},          {"2 0", 190},   {"\xff", 190}, {std::nullopt, 190},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_voice_rate(c.value), c.rate) << (c.value ? *c.value : "(unset)");
  }
  PetSpeech speech = load_pet_speech({{"VEMORA_VOICE", " Alice "}, {"VEMORA_VOICE_RATE", "+200"}});
  EXPECT_EQ(speech.voice, " Alice ");
  EXPECT_EQ(speech.rate, 200u);
  PetSpeech blank = load_pet_speech({{"VEMORA_VOICE", "  "}});
  EXPECT_FALSE(blank.voice);
  EXPECT_EQ(blank.rate, 190u);
  auto state = load_pet_state(std::nullopt, {{"VEMORA_VOICE", "Bob"}, {"VEMORA_VOICE_RATE", "9"}});
  EXPECT_EQ(state->speech.voice, "Bob");
  EXPECT_EQ(state->speech.rate, 9u);
  EXPECT_FALSE(load_pet_state(std::nullopt)->speech.voice);
}

TEST(PetSpot, NumbersAndTheSavedBytes) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {{1534, "1534"},
                        {412.5, "412.5"},
                        {-20, "-20"},
                        {0.1, "0.1"},
                        {1e21, "1000000000000000000000"}};
  for (const auto& c : cases) EXPECT_EQ(spot_number(c.v), c.text);

  testsupport::TempDir tmp;
  fs::path spot = fs::path(tmp.path()) / "data" / "mox-pet-spot";
  auto state = load_pet_state(spot);
  EXPECT_FALSE(state->pet_on);
  EXPECT_FALSE(state->force_click);
  EXPECT_EQ(state->switches_path, fs::path(tmp.path()) / "data" / "mox-pet-switches");
  state->pet_on = true;
  save_pet_switches(*state);
  EXPECT_EQ(slurp(*state->switches_path), "pet=1\nforce=0\n");
  save_pet_spot(*state, 1534, 412.5);
  EXPECT_EQ(slurp(spot), "1534,412.5");

  auto again = load_pet_state(spot);
  EXPECT_TRUE(again->pet_on);
  EXPECT_FALSE(again->force_click);

  auto nowhere = load_pet_state(std::nullopt);
  EXPECT_FALSE(nowhere->switches_path);
  save_pet_switches(*nowhere);  // nothing to write to: nothing happens
  save_pet_spot(*nowhere, 1, 2);
}

TEST(PetSpot, Restore) {
  testsupport::TempDir tmp;
  fs::path spot = fs::path(tmp.path()) / "mox-pet-spot";
  const Displays one = {{0, 0, 1920, 1080}};
  struct Case {
    std::optional<std::string> file;
    Displays displays;
    PetPoint at;
    std::optional<PetPoint> target;
  };
  const Case cases[] = {
      // The default spot, then his perch at the right edge.
      {std::nullopt, one, {1794, 378}, PetPoint{1794, 378}},
      {" 1520.5 , 380 ", one, {1520.5, 380}, PetPoint{1794, 380}},
      {"1520.5;380", one, {1794, 378}, PetPoint{1794, 378}},
      {"1520.5,x", one, {1794, 378}, PetPoint{1794, 378}},
      {"nan,5", one, {1794, 378}, PetPoint{1794, 378}},
      // Saved on a display that is gone: the nearest one, at its nearest wall.
      {"2500,300", one, {2500, 300}, PetPoint{1794, 300}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(spot, ec);
    if (c.file) {
      ASSERT_TRUE(base::fs::writeFileAtomic(spot.string(), *c.file));
    }
    auto state = load_pet_state(spot);
    state->motion.width = state->motion.height = 116;
    state->displays = c.displays;
    restore_pet_spot(*state);
    EXPECT_EQ(state->motion.x, c.at.x) << c.file.value_or("(none)");
    EXPECT_EQ(state->motion.y, c.at.y) << c.file.value_or("(none)");
    EXPECT_EQ(state->motion.target, c.target) << c.file.value_or("(none)");
    EXPECT_EQ(state->motion.edge, PetEdge::Right);
  }
  auto bare = load_pet_state(spot);
  restore_pet_spot(*bare);  // no display known yet
  EXPECT_EQ(bare->motion.x, 0);
  EXPECT_FALSE(bare->motion.target);
}

}  // namespace
}  // namespace desktop::mox_pet
