#include "desktop/src/mox_pet/pet_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/strings.h"
#include "desktop/src/mox_pet/pet_window.h"
#include "desktop/src/mox_pet/speech.h"
#include "desktop/src/mox_pet/voice.h"

namespace desktop::mox_pet {

namespace {

using shell::Json;

constexpr double kLeastRoom = 80;
constexpr double kWidestRoom = 900;
constexpr double kTallestRoom = 700;
constexpr double kRoomSlack = 0.5;

// A failure while the founder lock is held marks it, as MotionLocks does for the other three.
class FounderLock {
 public:
  explicit FounderLock(PetState& s) : s_(s), lock_(s.founder_mu) {}
  ~FounderLock() {
    if (std::uncaught_exceptions() > unwinding_) s_.broken.founder = true;
  }
  bool usable() const { return !s_.broken.founder; }

 private:
  PetState& s_;
  std::lock_guard<std::mutex> lock_;
  int unwinding_ = std::uncaught_exceptions();
};

void wakeUnderLocks(PetState& state) {
  MotionLocks locks(state);
  if (!locks.usable() || state.displays.empty()) return;
  wake_pet(state.motion, state.displays, state.tuning);
}

}  // namespace

void ring_pet(shell::Events& events, PetState& state, std::string_view from) {
  std::string text(base::trimUnicodeView(from));
  if (!state.pet_on) return;
  if (!text.empty()) wakeUnderLocks(state);
  events.emitTo(std::string(kPetWindow), "pet://ring", text);
}

void announce_founder(shell::Events& events, PetState& state, std::optional<uint32_t> serial) {
  std::optional<uint32_t> founder;
  if (serial && *serial >= 1 && *serial <= 100) founder = serial;
  {
    FounderLock lock(state);
    if (lock.usable()) {
      if (state.founder == founder) return;
      state.founder = founder;
    }
  }
  events.emitTo(std::string(kPetWindow), "pet://founder", founder ? Json(*founder) : Json(nullptr));
}

Json read_pet_placement(PetState& state) {
  std::optional<uint32_t> founder;
  {
    FounderLock lock(state);
    if (lock.usable()) founder = state.founder;
  }
  PetMode mode = PetMode::Perched;
  PetEdge edge = PetEdge::Right;
  double idle = 0;
  {
    std::lock_guard lock(state.motion_mu);
    if (!state.broken.motion) {
      mode = state.motion.mode;
      edge = state.motion.edge;
      idle = state.motion.idle;
    }
  }
  return pet_placement(mode, edge, idle, founder);
}

void poke_pet(PetState& state) { wakeUnderLocks(state); }

void grab_pet(shell::Windows& windows, PetState& state) {
  auto p = pet_pointer(windows, state);
  if (!p) return;
  std::lock_guard lock(state.motion_mu);
  if (state.broken.motion) return;
  PetMotion& m = state.motion;
  m.grab_dx = p->x - m.x;
  m.grab_dy = p->y - m.y;
  m.vx = m.vy = 0;
  m.target.reset();
  m.idle = 0;
  m.mode = PetMode::Held;
}

void release_pet(PetState& state) {
  MotionLocks locks(state);
  if (!locks.usable()) return;
  fling_pet(state.motion, state.displays, state.tuning);
}

void focus_pet(shell::Windows& windows, bool on) {
  if (!windows.hasWindow(kPetWindow)) return;
  windows.post([&windows, on] {
    if (on && windows.hasWindow(kPetWindow)) (void)windows.focusWindow(kPetWindow);
  });
}

void set_pet_room(shell::Windows& windows, PetState& state, double width, double height) {
  double w = std::min(kWidestRoom, std::max(kLeastRoom, width));
  double h = std::min(kTallestRoom, std::max(kLeastRoom, height));
  PetEdge edge = PetEdge::Right;
  {
    MotionLocks locks(state);
    if (!locks.usable() || state.displays.empty()) return;
    PetMotion& m = state.motion;
    if (std::abs(m.width - w) < kRoomSlack && std::abs(m.height - h) < kRoomSlack) return;
    resize_pet(m, w, h, state.displays, state.tuning);
    edge = m.edge;
  }
  // The window is asked only once the locks are free: the loop must not wait for the shell.
  // Shaped first, so that a grown window never shows its new parts uncut.
  shape_pet_window(windows, state, {w, h}, edge);
  if (windows.hasWindow(kPetWindow)) (void)windows.setWindowSize(kPetWindow, shell::Size{w, h});
}

void mark_pet_ready(shell::Windows& windows, PetState& state) {
  if (state.pet_on && !state.page_broken && windows.hasWindow(kPetWindow)) {
    (void)windows.showWindow(kPetWindow);
  }
}

void mark_pet_broken(shell::Windows& windows, PetState& state, std::string_view reason) {
  state.page_broken = true;
  std::string line = "mox pet: " + std::string(reason) + "; keeping him off the desk\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (windows.hasWindow(kPetWindow)) (void)windows.hideWindow(kPetWindow);
}

std::string pet_listen(PetState& state) {
  if (!state.pet_on) return std::string(kPetSwitchedOff);
  hush_pet(state);
  return std::string(kNoVoice);
}

}  // namespace desktop::mox_pet
