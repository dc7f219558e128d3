#pragma once

// MOX's window "mox" on the desk: the display layout read from the shell, the pet loop that moves
// the window after his motion and tells the page his mood, the switch behind the tray item, and
// the records the page receives.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "desktop/src/mox_pet/pet_state.h"
#include "desktop/src/shell/app_events.h"
#include "desktop/src/shell/app_windows.h"
#include "desktop/src/shell/json.h"
#include "desktop/src/shell/state_bag.h"

namespace desktop::mox_pet {

inline constexpr std::string_view kPetWindow = "mox";
inline constexpr double kLeastScale = 0.5;

// The motion, display and tuning locks, taken in that order. When one of them is marked broken
// nothing may change (`usable` is false); a failure while they are held marks all three.
class MotionLocks {
 public:
  explicit MotionLocks(PetState& state);
  ~MotionLocks();
  MotionLocks(const MotionLocks&) = delete;
  MotionLocks& operator=(const MotionLocks&) = delete;

  bool usable() const { return usable_; }

 private:
  PetState& state_;
  std::unique_lock<std::mutex> motion_, displays_, tuning_;
  int unwinding_ = std::uncaught_exceptions();
  bool usable_ = false;
};

// Where his page may draw in a window of `room` with him at `edge`, as it lays itself out: the
// cube alone in the small room; in the open one the cube in a lower corner, the question box
// along the top and the column above him where his speech bubble shows.
shell::WindowShape pet_shape(shell::Size room, PetEdge edge);
// Cuts his window to what his page last reported drawing in that room, or to `pet_shape` while
// it has reported nothing for it.
void shape_pet_window(shell::Windows& windows, PetState& state, shell::Size room, PetEdge edge);
// His page's "pet://drawn" (shell::readDrawnAreas): kept, and applied when it was drawn in his
// room. A refused one leaves the shape as it was; the first refusal gets a line.
void take_pet_drawn(shell::Windows& windows, PetState& state, const shell::Json& report);

// "pet://mood": mode, edge and speed (null when not finite).
shell::Json pet_mood(PetMode mode, PetEdge edge, double speed);
// The state command's answer: mode, edge, idle seconds and the founder number or null.
shell::Json pet_placement(PetMode mode, PetEdge edge, double idle, std::optional<uint32_t> founder);

// Hands the reading of monitors, scale and window size to the main thread and returns at once.
void refresh_pet_geometry(shell::Windows& windows, std::shared_ptr<PetState> state);
// The pointer in logical units, or none when the shell cannot tell.
std::optional<PetPoint> pet_pointer(shell::Windows& windows, PetState& state);
// The tray's "MOX on screen".
void set_pet_visible(shell::Windows& windows, shell::Events& events, PetState& state, bool on);
// The pet page's "pet://oops", its payload as JSON text.
void report_pet_oops(std::string_view payload);

using PetClock = std::function<std::chrono::steady_clock::time_point()>;

// One round of the pet loop at a time; what it remembers between rounds is its own.
class PetLoop {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  PetLoop(shell::Windows& windows, shell::Events& events, std::shared_ptr<PetState> state);

  // Perches him at his saved spot and writes the start line; `now` starts the clock of ticks and
  // refreshes.
  void begin(TimePoint now);
  // Advances him to `now`; answers how long to pause before the next round.
  std::chrono::milliseconds tick(TimePoint now);

 private:
  shell::Windows& windows_;
  shell::Events& events_;
  std::shared_ptr<PetState> state_;
  TimePoint previous_{};
  TimePoint refreshed_{};
  std::optional<std::pair<PetMode, PetEdge>> lastMood_;
  std::optional<PetPoint> lastPlaced_;
  std::optional<std::pair<shell::Size, PetEdge>> lastShaped_;
};

// The loop's body: waits for displays, begins, then ticks until `stop`; starts the page watchdog
// along the way.
void run_pet_loop(shell::Windows& windows, shell::Events& events, std::shared_ptr<PetState> state,
                  std::stop_token stop, PetClock clock = std::chrono::steady_clock::now);
// After 3 s: a switched-on pet whose window never became visible gets one line.
void watch_pet_page(shell::Windows& windows, PetState& state, std::stop_token stop);

// The loop thread, kept as managed state so that it ends with the program.
struct PetLoopThread {
  std::jthread thread;
};

// Listens to "pet://oops", refreshes the geometry and starts the loop, kept in `states` beside
// MOX's state found there.
void start_pet(shell::Windows& windows, shell::Events& events, shell::StateBag& states);

}  // namespace desktop::mox_pet
