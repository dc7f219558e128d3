#include "desktop/src/mox_pet/pet_window.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <string>

#include "desktop/src/shell/window_shape.h"

namespace desktop::mox_pet {

namespace {

using namespace std::chrono_literals;
using shell::Json;

constexpr int kDisplayWaitRounds = 100;
constexpr auto kDisplayWaitPause = 50ms;
constexpr auto kRefreshEvery = 2s;
constexpr double kLongestSlice = 0.1;
constexpr auto kMovingPause = 11ms;
constexpr auto kRestingPause = 80ms;
constexpr double kLeastMove = 0.4;
constexpr auto kWatchdogDelay = 3s;

// His page's layout: the cube's edge and corner radius, its margin in the small room, the widest
// small room, the question box's inset and height, the bubble's widest width, inset and radius.
constexpr double kCube = 76;
constexpr double kCubeRadius = kCube * 0.26;
constexpr double kSmallMargin = 20;
constexpr double kSmallRoom = 116 + 4;
constexpr double kAskInset = 10;
constexpr double kAskHeight = 80;
constexpr double kAskRadius = 12;
constexpr double kBubbleWidth = 220;
constexpr double kBubbleInset = 12;
constexpr double kBubbleRadius = 11;
// A report is for his room when its viewport is that size give or take the page's rounding.
constexpr double kViewportSlack = 1;
constexpr int kShapeRounds = 4;

Json finiteOrNull(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

void writeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool fitsRoom(shell::Size viewport, shell::Size room) {
  return std::abs(viewport.width - room.width) < kViewportSlack &&
         std::abs(viewport.height - room.height) < kViewportSlack;
}

// False when `stop` came first.
bool pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

MotionLocks::MotionLocks(PetState& state)
    : state_(state),
      motion_(state.motion_mu),
      displays_(state.displays_mu),
      tuning_(state.tuning_mu),
      usable_(!state.broken.motion && !state.broken.displays && !state.broken.tuning) {}

MotionLocks::~MotionLocks() {
  if (std::uncaught_exceptions() > unwinding_) {
    state_.broken.motion = true;
    state_.broken.displays = true;
    state_.broken.tuning = true;
  }
}

shell::WindowShape pet_shape(shell::Size room, PetEdge edge) {
  double w = room.width, h = room.height;
  if (!(w > 0 && h > 0) || !std::isfinite(w) || !std::isfinite(h)) return {};
  bool small = w <= kSmallRoom;
  double x = small                   ? (w - kCube) / 2
             : edge == PetEdge::Left ? kSmallMargin
                                     : w - kCube - kSmallMargin;
  double y = h <= kSmallRoom ? (h - kCube) / 2 : h - kCube - kSmallMargin;
  shell::WindowShape shape = shell::roundedRectShape({x, y, kCube, kCube}, kCubeRadius);
  if (small) return shape;
  shape = shell::unionShape(std::move(shape),
                            shell::roundedRectShape({kAskInset, kAskInset, w - 2 * kAskInset,
                                                     std::min(kAskHeight, y - kAskInset)},
                                                    kAskRadius));
  // The bubble is centred over him and kept inside the window.
  double bw = std::min(kBubbleWidth, w - 2 * kBubbleInset);
  double bx = std::clamp(x + kCube / 2 - bw / 2, kBubbleInset, w - kBubbleInset - bw);
  return shell::unionShape(
      std::move(shape), shell::roundedRectShape({bx, kAskInset, bw, y - kAskInset}, kBubbleRadius));
}

void shape_pet_window(shell::Windows& windows, PetState& state, shell::Size room, PetEdge edge) {
  // A room not measured yet keeps the shape he has.
  if (!(room.width > 0 && room.height > 0)) return;
  if (!windows.hasWindow(kPetWindow)) return;
  // Bounded, as a report that came in meanwhile is applied by its own call too.
  for (int round = 0; round < kShapeRounds; ++round) {
    uint64_t seen = 0;
    shell::WindowShape shape;
    {
      std::lock_guard lock(state.drawn_mu);
      seen = state.drawn_reports;
      const auto& d = state.drawn;
      const auto& e = state.drawn_elsewhere;
      shape = d && fitsRoom(d->viewport, room)   ? d->shape
              : e && fitsRoom(e->viewport, room) ? e->shape
                                                 : pet_shape(room, edge);
    }
    (void)windows.setWindowShape(kPetWindow, std::move(shape));
    // A report that came in meanwhile may have been applied before this older choice.
    std::lock_guard lock(state.drawn_mu);
    if (state.drawn_reports == seen) return;
  }
}

void take_pet_drawn(shell::Windows& windows, PetState& state, const shell::Json& report) {
  auto drawn = shell::readDrawnAreas(report);
  if (!drawn) {
    if (!state.drawn_refused.exchange(true)) {
      writeLine("mox pet: his page's report of what it draws was refused (" +
                drawn.error().message() + "); his window keeps its shape\n");
    }
    return;
  }
  shell::Size viewport = drawn->viewport;
  {
    std::lock_guard lock(state.drawn_mu);
    if (state.drawn && !fitsRoom(state.drawn->viewport, viewport)) {
      state.drawn_elsewhere = std::move(state.drawn);
    }
    state.drawn = std::move(*drawn);
    ++state.drawn_reports;
  }
  shell::Size room;
  PetEdge edge = PetEdge::Right;
  {
    std::lock_guard lock(state.motion_mu);
    if (state.broken.motion) return;
    room = {state.motion.width, state.motion.height};
    edge = state.motion.edge;
  }
  // One drawn before the room changed waits until the room is that size again; the page reports
  // afresh once it has laid itself out in the new one.
  if (fitsRoom(viewport, room)) shape_pet_window(windows, state, room, edge);
}

Json pet_mood(PetMode mode, PetEdge edge, double speed) {
  Json j = Json::object();
  j["mode"] = mode_text(mode);
  j["edge"] = edge_text(edge);
  j["speed"] = finiteOrNull(speed);
  return j;
}

Json pet_placement(PetMode mode, PetEdge edge, double idle, std::optional<uint32_t> founder) {
  Json j = Json::object();
  j["mode"] = mode_text(mode);
  j["edge"] = edge_text(edge);
  j["idle"] = finiteOrNull(idle);
  j["founder"] = founder ? Json(*founder) : Json(nullptr);
  return j;
}

void refresh_pet_geometry(shell::Windows& windows, std::shared_ptr<PetState> state) {
  if (!windows.hasWindow(kPetWindow)) return;
  windows.post([&windows, state] {
    PetState& s = *state;
    if (!windows.hasWindow(kPetWindow)) return;
    std::vector<shell::Monitor> monitors = windows.monitors();
    Displays displays;
    for (const auto& m : monitors) {
      double f = std::max(m.scale, kLeastScale);
      displays.push_back({m.bounds.x / f, m.bounds.y / f, m.bounds.width / f, m.bounds.height / f});
    }
    // The shell names no primary monitor: the first one stands for it. It reports window sizes
    // in logical units already, so the window's own factor is 1.
    double primary = monitors.empty() ? 1.0 : monitors.front().scale;
    double windowScale = 1.0;
    {
      std::lock_guard lock(s.displays_mu);
      if (!s.broken.displays) s.displays = std::move(displays);
    }
    {
      std::lock_guard lock(s.scale_mu);
      s.scale = std::max(primary, kLeastScale);
    }
    if (auto ws = windows.windowState(kPetWindow)) {
      std::lock_guard lock(s.motion_mu);
      if (!s.broken.motion) {
        double f = std::max(windowScale, kLeastScale);
        s.motion.width = ws->size.width / f;
        s.motion.height = ws->size.height / f;
      }
    }
  });
}

std::optional<PetPoint> pet_pointer(shell::Windows& windows, PetState& state) {
  double scale = 1.0;
  {
    std::lock_guard lock(state.scale_mu);
    scale = state.scale;
  }
  auto p = windows.cursorPosition();
  if (!p) return std::nullopt;
  return PetPoint{p->x / scale, p->y / scale};
}

void set_pet_visible(shell::Windows& windows, shell::Events& events, PetState& state, bool on) {
  state.pet_on = on;
  save_pet_switches(state);
  if (!windows.hasWindow(kPetWindow)) return;
  if (!on) {
    (void)windows.hideWindow(kPetWindow);
    return;
  }
  if (state.page_broken || !state.pet_on) {
    writeLine("mox pet: switched on, but his page could not draw him — staying hidden\n");
    return;
  }
  (void)windows.showWindow(kPetWindow);
  auto pointer = pet_pointer(windows, state);
  if (!pointer || !state.pet_on) return;
  {
    MotionLocks locks(state);
    if (!locks.usable() || state.displays.empty()) return;
    arrive_pet(state.motion, pointer->x, pointer->y, state.displays, state.tuning);
  }
  events.emitTo(std::string(kPetWindow), "pet://ask", nullptr);
}

void report_pet_oops(std::string_view payload) {
  writeLine("mox pet: the cube's page failed — " + std::string(payload) + "\n");
}

PetLoop::PetLoop(shell::Windows& windows, shell::Events& events, std::shared_ptr<PetState> state)
    : windows_(windows), events_(events), state_(std::move(state)) {}

void PetLoop::begin(TimePoint now) {
  PetState& s = *state_;
  restore_pet_spot(s);
  size_t count = 0;
  {
    std::lock_guard lock(s.displays_mu);
    count = s.displays.size();
  }
  PetMotion m;
  {
    std::lock_guard lock(s.motion_mu);
    m = s.motion;
  }
  writeLine("mox pet: " + std::to_string(count) + " display(s), cube " + spot_number(m.width) +
            "x" + spot_number(m.height) + " at " + spot_number(m.x) + "," + spot_number(m.y) +
            "\n");
  previous_ = now;
  refreshed_ = now;
}

std::chrono::milliseconds PetLoop::tick(TimePoint now) {
  PetState& s = *state_;
  double dt = std::min(std::chrono::duration<double>(now - previous_).count(), kLongestSlice);
  previous_ = now;
  if (now - refreshed_ >= kRefreshEvery) {
    refresh_pet_geometry(windows_, state_);
    refreshed_ = now;
  }
  if (!s.pet_on) return kRestingPause;

  bool held = false;
  {
    std::lock_guard lock(s.motion_mu);
    held = s.motion.mode == PetMode::Held;
  }
  // The shell may ask the main thread: never while a lock of the state is held.
  std::optional<PetPoint> pointer = held ? pet_pointer(windows_, s) : std::nullopt;

  PetPoint at;
  PetMode mode;
  PetEdge edge;
  shell::Size room;
  double speed = 0;
  bool moves = false;
  {
    MotionLocks locks(s);
    if (!locks.usable() || s.displays.empty()) return kRestingPause;
    PetMotion& m = s.motion;
    if (pointer && m.mode == PetMode::Held) drag_pet(m, pointer->x, pointer->y, dt, s.tuning);
    step_pet(m, dt, s.displays, s.tuning);
    at = {m.x, m.y};
    mode = m.mode;
    edge = m.edge;
    room = {m.width, m.height};
    speed = std::hypot(m.vx, m.vy);
    moves = mode == PetMode::Held || mode == PetMode::Flying || !lastPlaced_ ||
            std::abs(at.x - lastPlaced_->x) > kLeastMove ||
            std::abs(at.y - lastPlaced_->y) > kLeastMove;
  }

  auto pauseFor = kRestingPause;
  if (moves) {
    if (windows_.hasWindow(kPetWindow)) {
      (void)windows_.setWindowPosition(kPetWindow, shell::Position{at.x, at.y});
    }
    lastPlaced_ = at;
    pauseFor = kMovingPause;
  }
  if (!lastMood_ || lastMood_->first != mode || lastMood_->second != edge) {
    events_.emitTo(std::string(kPetWindow), "pet://mood", pet_mood(mode, edge, speed));
    if (mode == PetMode::Perched || mode == PetMode::Hidden) save_pet_spot(s, at.x, at.y);
    lastMood_ = std::make_pair(mode, edge);
  }
  // His page puts him in the open room's corner on the side of his edge. A room command may
  // have shaped the window meanwhile: what this round read is put right by the next one.
  if (!lastShaped_ || lastShaped_->first != room || lastShaped_->second != edge) {
    shape_pet_window(windows_, s, room, edge);
    lastShaped_ = std::make_pair(room, edge);
  }
  return pauseFor;
}

void run_pet_loop(shell::Windows& windows, shell::Events& events, std::shared_ptr<PetState> state,
                  std::stop_token stop, PetClock clock) {
  for (int round = 0; round < kDisplayWaitRounds; ++round) {
    {
      std::lock_guard lock(state->displays_mu);
      if (!state->displays.empty()) break;
    }
    if (!pause(stop, kDisplayWaitPause)) return;
    refresh_pet_geometry(windows, state);
  }
  PetLoop loop(windows, events, state);
  loop.begin(clock());
  std::jthread watchdog(
      [&windows, state](std::stop_token st) { watch_pet_page(windows, *state, std::move(st)); });
  while (pause(stop, loop.tick(clock()))) {
  }
}

void watch_pet_page(shell::Windows& windows, PetState& state, std::stop_token stop) {
  if (!pause(stop, kWatchdogDelay)) return;
  if (!state.pet_on || !windows.hasWindow(kPetWindow)) return;
  auto ws = windows.windowState(kPetWindow);
  if (!ws || !ws->visible) {
    writeLine("mox pet: the cube's page never reported ready; leaving him off the desk\n");
  }
}

void start_pet(shell::Windows& windows, shell::Events& events, shell::StateBag& states) {
  auto state = states.tryState<PetState>();
  if (!state) return;
  events.listen("pet://oops", [](const Json& payload) {
    report_pet_oops(payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  });
  events.listen("pet://drawn", [&windows, state](const Json& payload) {
    take_pet_drawn(windows, *state, payload);
  });
  if (auto ws = windows.windowState(kPetWindow)) {
    PetEdge edge = PetEdge::Right;
    {
      std::lock_guard lock(state->motion_mu);
      if (!state->broken.motion) edge = state->motion.edge;
    }
    shape_pet_window(windows, *state, ws->size, edge);
  }
  refresh_pet_geometry(windows, state);
  auto loop = std::make_shared<PetLoopThread>();
  loop->thread = std::jthread([&windows, &events, state](std::stop_token st) {
    run_pet_loop(windows, events, state, std::move(st));
  });
  states.manage(std::move(loop));
}

}  // namespace desktop::mox_pet
