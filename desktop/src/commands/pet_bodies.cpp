#include "desktop/src/commands/pet_bodies.h"

#include <exception>

#include "base/strings.h"
#include "desktop/src/commands/commands.h"
#include "desktop/src/companion/companion.h"
#include "desktop/src/context/capabilities.h"
#include "desktop/src/log/desktop_log.h"
#include "desktop/src/mox_pet/brain_ask.h"
#include "desktop/src/mox_pet/pet_commands.h"
#include "desktop/src/mox_pet/pet_window.h"
#include "desktop/src/mox_pet/speech.h"
#include "desktop/src/mox_pet/voice.h"
#include "desktop/src/runner_link/runner_state.h"

namespace desktop::commands {

namespace {

namespace pet = mox_pet;

// A body that needs only MOX's state and answers null.
CommandBody onPet(void (*fn)(shell::Windows&, pet::PetState&)) {
  return [fn](const CommandCall& c) {
    fn(c.app, pet::pet_state(c.states));
    c.done();
  };
}

}  // namespace

void ask_pet(const CommandCall& c) {
  std::string question(base::trimUnicodeView(c.text("question")));
  std::optional<pet::ShotPicture> shot;
  if (auto s = c.shot("shot")) {
    shot = pet::ShotPicture{s->mime, s->data};
    if (auto refused = pet::check_shot(*shot)) return c.fail(*refused);
  }
  if (question.empty()) {
    if (!shot) return c.fail("nothing was said");
    question = pet::kScreenQuestion;
  }
  auto runner = c.states.tryState<runner_link::RunnerState>();
  std::string web = runner ? runner->web_base : std::string(context::kDefaultWebBase);
  base::Environment settings = runner ? runner->settings : base::Environment();
  auto token = companion::load_m2m_token(settings);
  if (!token) {
    return c.fail("MOX has no way in yet: put the service token in ~/.vemora/m2m.token");
  }
  auto keys = companion::load_provider_keys(companion::home_folder(settings));
  shell::Invoke call = c.call;
  c.app.runtime().spawnBlocking([call, web = std::move(web), token = std::move(*token),
                                 keys = std::move(keys), question = std::move(question),
                                 shot = std::move(shot)] {
    try {
      auto answer = pet::brain_ask(web, token, keys, question, shot);
      if (answer) {
        call.resolve(*answer);
      } else {
        call.reject(answer.error());
      }
    } catch (const std::exception& e) {
      call.reject(std::string("the question never got asked: ") + e.what());
    }
  });
}

void say_pet(const CommandCall& c) {
  pet::PetState& state = pet::pet_state(c.states);
  shell::Process& process = c.app;
  shell::Invoke call = c.call;
  auto refuse = [&process, call](const std::string& error) {
    log::append_desktop_log(process, "mox: " + error);
    call.reject(error);
  };
  auto started = pet::start_pet_speech(state, c.text("text"));
  if (!started) return refuse(started.error());
  if (!*started) return c.done();
  // A voice that fails at once is told from one that speaks only after a moment, which the IPC
  // thread does not wait for.
  auto speech = std::make_shared<pet::StartedSpeech>(std::move(**started));
  process.runtime().spawnBlocking([&state, speech, refuse, call] {
    auto said = pet::await_speech(state, std::move(*speech), pet::VoicePrograms{}.start_grace);
    if (said) {
      call.resolve(nullptr);
    } else {
      refuse(said.error());
    }
  });
}

void fill_pet_hooks(SubsystemHooks& h) {
  h.pet.start_pet = &pet::start_pet;
  h.pet.set_pet_visible = [](shell::Windows& windows, shell::Events& events,
                             shell::StateBag& states, bool on) {
    if (auto s = states.tryState<pet::PetState>()) pet::set_pet_visible(windows, events, *s, on);
  };
  auto& b = h.bodies;
  b["mox_pet_answer"] = [](const CommandCall& c) {
    if (c.app.hasWindow("main")) ide::bring_window_forward(c.app, "main");
    c.done();
  };
  b["mox_pet_ring"] = [](const CommandCall& c) {
    pet::ring_pet(c.app, pet::pet_state(c.states), c.text("from"));
    c.done();
  };
  b["mox_pet_founder"] = [](const CommandCall& c) {
    pet::announce_founder(c.app, pet::pet_state(c.states), c.opt_u32("serial"));
    c.done();
  };
  b["mox_pet_state"] = [](const CommandCall& c) {
    c.value(pet::read_pet_placement(pet::pet_state(c.states)));
  };
  b["mox_pet_poke"] = onPet([](shell::Windows&, pet::PetState& s) { pet::poke_pet(s); });
  b["mox_pet_grab"] = onPet(&pet::grab_pet);
  b["mox_pet_release"] = onPet([](shell::Windows&, pet::PetState& s) { pet::release_pet(s); });
  b["mox_pet_focus"] = [](const CommandCall& c) {
    pet::focus_pet(c.app, c.flag("on"));
    c.done();
  };
  b["mox_pet_room"] = [](const CommandCall& c) {
    pet::set_pet_room(c.app, pet::pet_state(c.states), c.number("width"), c.number("height"));
    c.done();
  };
  b["mox_pet_ready"] = onPet(&pet::mark_pet_ready);
  b["mox_pet_broken"] = [](const CommandCall& c) {
    pet::mark_pet_broken(c.app, pet::pet_state(c.states), c.text("reason"));
    c.done();
  };
  b["mox_pet_listen"] = [](const CommandCall& c) {
    // Without the voice module's state the command cannot run at all.
    if (!c.states.tryState<VoiceState>()) {
      return c.fail(
          "state not managed for field `state` on command `mox_pet_listen`. You must call "
          "`.manage()` before using this command");
    }
    c.fail(pet::pet_listen(pet::pet_state(c.states)));
  };
  b["mox_pet_hush"] = onPet([](shell::Windows&, pet::PetState& s) { pet::hush_pet(s); });
  b["mox_pet_say"] = &say_pet;
  b["mox_pet_hear"] = [](const CommandCall& c) { c.fail(std::string(pet::kNoVoice)); };
  b["mox_pet_ask"] = &ask_pet;
}

}  // namespace desktop::commands
