#pragma once

// MOX's part of the program's hooks: his start, his tray switch and the bodies of his commands.

#include "desktop/src/commands/hooks.h"

namespace desktop::commands {

void fill_pet_hooks(SubsystemHooks& hooks);

// The body of `mox_pet_ask`: checks the call, then asks the hosted assistant on a blocking thread.
void ask_pet(const CommandCall& call);
// The body of `mox_pet_say`: starts the voice, then answers once it is speaking or has failed; a
// failure is also logged.
void say_pet(const CommandCall& call);

}  // namespace desktop::commands
