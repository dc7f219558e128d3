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
      {"**4**.", "4."},
      {"The answer is **4**. Done", "The answer is 4. Done"},
      {"***both*** and *one*", "both and one"},
      {"__bold__, _it_; ~~gone~~ `code`.", "bold, it; gone code."},
      {"**_nested_** _**inside**_ ~~**struck**~~", "nested inside struck"},
      {"**open and half** closed** a**b", "open and half closed ab"},
      {"(**see**) `**raw**`", "(see) raw"},
      {"snake_case_name __init__ _é_ é_x", "snake_case_name init é é_x"},
      {"~5 min, ~~~x", "~5 min, ~x"},
      {"**https://example.com/a_b** stays out", "stays out"},
      {"#_tag_#", "tag"},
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
  // A voice program that writes `err` on its error stream and exits with `code` at once.
  std::string failingVoice(const std::string& err, int code) {
    std::string path = tmp.path() + "/failing-" + std::to_string(code);
    std::string script = "#!/bin/sh\nprintf '" + err + "' >&2\nexit " + std::to_string(code) + "\n";
    EXPECT_TRUE(base::fs::writeFileAtomic(path, script, 0755));
    return path;
  }
  // Programs whose voice is `say`; one that keeps running counts as speaking after a short wait.
  VoicePrograms speaking(std::string say) {
    VoicePrograms p{std::move(say), tmp.path() + "/no-espeak"};
    p.start_grace = std::chrono::milliseconds(50);
    return p;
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
    programs.start_grace = std::chrono::milliseconds(50);
    programs.say = c.say ? fakeVoice("say") : tmp.path() + "/no-say";
    programs.espeak = c.say ? tmp.path() + "/no-espeak" : fakeVoice("espeak-ng");
    ASSERT_TRUE(pet_say(*state, "  **Hello** there  ", programs));
    EXPECT_EQ(args(), c.args);
    hush_pet(*state);
  }
}

TEST_F(SpeechTest, OffSilentHushAndFailure) {
  auto state = load_pet_state(std::nullopt);
  VoicePrograms programs = speaking(fakeVoice("say"));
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

TEST_F(SpeechTest, AVoiceThatEndsWithAnErrorBeforeItSpeaksFails) {
  struct Case {
    std::string err;
    int code;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {"ALSA lib pcm.c:2666: Unknown PCM default\\nerror: No such file or directory\\n\\n", 1,
       false, "the system voice failed: error: No such file or directory"},
      {"", 1, false, "the system voice failed: exit status 1"},
      // As espeak-ng without a sound device: status 0, the failure told on its error stream.
      {"ALSA lib pcm.c:2666: Unknown PCM default\\nerror: No such file or directory\\n", 0, false,
       "the system voice failed: error: No such file or directory"},
      {"", 0, true, ""},
  };
  auto state = load_pet_state(std::nullopt);
  state->pet_on = true;
  for (const auto& c : cases) {
    VoicePrograms programs{failingVoice(c.err, c.code), tmp.path() + "/no-espeak"};
    // The program ends at once, so the wait ends with it, long before this.
    programs.start_grace = std::chrono::minutes(2);
    auto said = pet_say(*state, "**4**.", programs);
    EXPECT_EQ(said.has_value(), c.ok) << c.err;
    if (!said) {
      EXPECT_EQ(said.error(), c.error);
      std::lock_guard lock(state->speech.child_mu);
      EXPECT_FALSE(state->speech.child);
    }
    hush_pet(*state);
  }
}

TEST_F(SpeechTest, AHushedVoiceIsNoFailure) {
  auto state = load_pet_state(std::nullopt);
  state->pet_on = true;
  auto started = start_pet_speech(*state, "hello", speaking(fakeVoice("say")));
  ASSERT_TRUE(started);
  ASSERT_TRUE(*started);
  args();
  hush_pet(*state);
  EXPECT_TRUE(await_speech(*state, std::move(**started), std::chrono::minutes(2)));
}

}  // namespace
}  // namespace desktop::mox_pet
