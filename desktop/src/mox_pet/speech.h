#pragma once

// MOX reads his answers aloud: the Markdown of the bubble made into a short spoken text, said by
// the system voice program, a newer answer cutting off the one still being said.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "desktop/src/mox_pet/pet_state.h"

namespace desktop::mox_pet {

// The voice programs tried in turn; the second stands in where the first is missing.
struct VoicePrograms {
  std::string say = "/usr/bin/say";
  std::string espeak = "/usr/bin/espeak-ng";
  // A voice program that ends with an error within this long failed before it spoke (one
  // without a sound device ends at once); one still running by then is speaking.
  base::Duration start_grace = std::chrono::seconds(1);
};

// A voice program just started, and the descriptor that becomes readable when it ends.
struct StartedSpeech {
  pid_t pid = -1;
  base::UniqueFd exit;
};

// The words of one cleaned line worth speaking: web addresses and emphasis marks left out.
std::vector<std::string> speakable_words(std::string_view line);
// The spoken form of an answer: no code, marks, link targets or addresses, at most 700
// characters cut at a sentence end; empty when nothing is left to say.
std::string speech_text(std::string_view answer);

// Says the answer when MOX is on; nothing to say, or MOX off, succeeds silently. Waits up to the
// start grace for a voice that fails before it speaks.
std::expected<void, std::string> pet_say(PetState& state, std::string_view answer,
                                         const VoicePrograms& programs = {});
// The quick half of pet_say: the voice program started on the answer's speech text; none when
// nothing was started.
std::expected<std::optional<StartedSpeech>, std::string> start_pet_speech(
    PetState& state, std::string_view answer, const VoicePrograms& programs = {});
// Stops the current speech and starts the voice program on the text.
std::expected<std::optional<StartedSpeech>, std::string> speak_aloud(
    PetState& state, std::string_view text, const VoicePrograms& programs = {});
// The slow half: waits up to `grace` for the started voice to end; one that ended with an error
// status, or wrote on its error stream, fails with the last line it wrote there (else its exit
// status).
std::expected<void, std::string> await_speech(PetState& state, StartedSpeech started,
                                              base::Duration grace);
// Ends the current speech, if any, and waits for it.
void hush_pet(PetState& state);

}  // namespace desktop::mox_pet
