#pragma once

// MOX reads his answers aloud: the Markdown of the bubble made into a short spoken text, said by
// the system voice program, a newer answer cutting off the one still being said.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/mox_pet/pet_state.h"

namespace desktop::mox_pet {

// The voice programs tried in turn; the second stands in where the first is missing.
struct VoicePrograms {
  std::string say = "/usr/bin/say";
  std::string espeak = "/usr/bin/espeak-ng";
};

// The words of one cleaned line worth speaking: web addresses left out, emphasis marks trimmed.
std::vector<std::string> speakable_words(std::string_view line);
// The spoken form of an answer: no code, marks, link targets or addresses, at most 700
// characters cut at a sentence end; empty when nothing is left to say.
std::string speech_text(std::string_view answer);

// Says the answer when MOX is on; nothing to say, or MOX off, succeeds silently.
std::expected<void, std::string> pet_say(PetState& state, std::string_view answer,
                                         const VoicePrograms& programs = {});
// Stops the current speech and starts the voice program on the text.
std::expected<void, std::string> speak_aloud(PetState& state, std::string_view text,
                                             const VoicePrograms& programs = {});
// Ends the current speech, if any, and waits for it.
void hush_pet(PetState& state);

}  // namespace desktop::mox_pet
