#include "desktop/src/mox_pet/speech.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "tests/support/eventually.h"
#include "tests/support/tempdir.h"

namespace desktop::mox_pet {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PetSpeech, SpokenText) {
  const std::string rest = " The rest is in the bubble.";
  struct Case {
    std::string answer;
    std::string spoken;
  };
  const Case cases[] = {
      {"```\nint x = 1;\n```", "The code is in the bubble."},
      {"Before\n```cpp\ncode\n```\nAfter", "Before After The code is in the bubble."},
      {"Start\n~~~\nnever said\nnor this", "Start The code is in the bubble."},
      {"## word", "word"},
      {"- item\n> quoted\n+ plus", "item quoted plus"},
      {"#>-*+ mixed", "mixed"},
      {"2. word", "word"},
      {"12) word", "word"},
      {"3.14 is pi", "14 is pi"},
      {"100. stays", "100. stays"},
      {"See [the docs](https://example.com/a) now", "See the docs now"},
      {"[a](x) and [b](y)", "a and b"},
      {"a [word] then [c](d)", "a [word] then [c](d)"},
      {"open [x](y no close", "open [x](y no close"},
      {"visit (https://example.com), or <www.x.org>. ok", "visit or ok"},
      {"http://a.b, then", "then"},
      {"see xhttp://a.b", "see xhttp://a.b"},
      {"**bold** _it_ `code` #tag", "bold it code tag"},
      {"** __ word", "word"},
      {"line one\r\n\r\n  line two  ", "line one line two"},
      {"", ""},
      {"   \n\t\n", ""},
      {repeat("a", 700), repeat("a", 700)},
      {repeat("a", 701), repeat("a", 700) + rest},
      {"Short. " + repeat("b", 700), "Short." + rest},
      {"Wait… " + repeat("é", 700), "Wait…" + rest},
      {repeat("word ", 200), repeat("word ", 139) + "word" + rest},
  };
  for (const auto& c : cases) EXPECT_EQ(speech_text(c.answer), c.spoken) << c.answer;
}

class SpeechTest : public ::testing::Test {
 protected:
  // A voice program that writes its arguments, one a line, to "args" and then sleeps.
  std::string fakeVoice(const std::string& name) {
    std::string path = tmp.path() + "/" + name;
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + tmp.path() + "/args.tmp && mv " +
                         tmp.path() + "/args.tmp " + tmp.path() + "/args\nexec sleep 30\n";
    EXPECT_TRUE(base::fs::writeFileAtomic(path, script, 0755));
    return path;
  }
  std::string args() {
    std::string text;
    testsupport::eventually([&] {
      auto t = base::fs::readFile(tmp.path() + "/args");
      if (t) text = *t;
      return t.has_value();
    });
    return text;
  }

  testsupport::TempDir tmp;
};

TEST_F(SpeechTest, ArgumentsWithAndWithoutAVoice) {
  struct Case {
    bool say;
    std::optional<std::string> voice;
    std::string args;
  };
  const Case cases[] = {
      {true, std::nullopt, "-r\n190\n--\nHello there\n"},
      {true, "Alice", "-r\n190\n-v\nAlice\n--\nHello there\n"},
      {false, std::nullopt, "-s\n190\n--\nHello there\n"},
      {false, "en", "-s\n190\n-v\nen\n--\nHello there\n"},
  };
  for (const auto& c : cases) {
    std::remove((tmp.path() + "/args").c_str());
    auto state = load_pet_state(std::nullopt);
    state->speech.voice = c.voice;
    state->pet_on = true;
    VoicePrograms programs;
    programs.say = c.say ? fakeVoice("say") : tmp.path() + "/no-say";
    programs.espeak = c.say ? tmp.path() + "/no-espeak" : fakeVoice("espeak-ng");
    ASSERT_TRUE(pet_say(*state, "  **Hello** there  ", programs));
    EXPECT_EQ(args(), c.args);
    hush_pet(*state);
  }
}

TEST_F(SpeechTest, OffSilentHushAndFailure) {
  auto state = load_pet_state(std::nullopt);
  VoicePrograms programs{fakeVoice("say"), tmp.path() + "/no-espeak"};
  // Switched off: nothing is started.
  ASSERT_TRUE(pet_say(*state, "hello", programs));
  EXPECT_FALSE(state->speech.child);

  state->pet_on = true;
  ASSERT_TRUE(pet_say(*state, "hello", programs));
  ASSERT_TRUE(state->speech.child);
  pid_t pid = state->speech.child->pid();
  args();  // the fake is running its sleep now
  ASSERT_TRUE(pet_say(*state, "```\n```", programs));
  EXPECT_NE(state->speech.child->pid(), pid);  // the newer answer cut the older off
  EXPECT_NE(::kill(pid, 0), 0);
  pid = state->speech.child->pid();
  // Nothing to say leaves the running speech alone.
  ASSERT_TRUE(pet_say(*state, "  ", programs));
  EXPECT_EQ(state->speech.child->pid(), pid);
  hush_pet(*state);
  EXPECT_FALSE(state->speech.child);
  EXPECT_NE(::kill(pid, 0), 0);
  hush_pet(*state);  // nothing to stop

  VoicePrograms none{tmp.path() + "/no-say", tmp.path() + "/no-espeak"};
  auto failed = pet_say(*state, "hello", none);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("the system voice would not start: ")) << failed.error();
  EXPECT_FALSE(state->speech.child);
}

}  // namespace
}  // namespace desktop::mox_pet
