#include "desktop/src/palette/palette_window.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "base/timefmt.h"
#include "desktop/src/shell/window_shape.h"

namespace desktop::palette {

namespace {

constexpr std::string_view kLabel = "palette";
// The corner radius of the page's panel, which fills the window.
constexpr double kPanelRadius = 14;

// Windowing-thread values, atomic only so that a test thread may read them too.
std::atomic<bool> gOpen{false};
std::atomic<uint64_t> gOpenedAt{0};
std::atomic<int64_t> gFocusHiddenAt{0};

bool contains(const shell::Rect& r, const shell::Position& p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

int32_t to_i32(double v) {
  if (!(v > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(v);
}

void place(shell::Windows& windows) {
  auto window = windows.windowState(kLabel);
  if (!window) return;
  (void)windows.setWindowShape(kLabel, palette_shape(window->size));
  auto pointer = windows.cursorPosition();
  if (!pointer) return;
  auto monitor = monitor_under(windows.monitors(), *pointer);
  if (!monitor) return;
  (void)windows.setWindowPosition(kLabel, palette_position(monitor->bounds, window->size));
}

}  // namespace

bool palette_is_open() { return gOpen.load(); }
uint64_t palette_opened_at() { return gOpenedAt.load(); }

shell::Position palette_position(const shell::Rect& monitor, const shell::Size& window) {
  int32_t left = to_i32(monitor.x), top = to_i32(monitor.y);
  int32_t width = to_i32(monitor.width), height = to_i32(monitor.height);
  int32_t x = left + (width - to_i32(window.width)) / 2;
  float drop = static_cast<float>(height) * 0.16f;
  int32_t y = top + to_i32(static_cast<double>(std::trunc(drop)));
  return {static_cast<double>(x), static_cast<double>(y)};
}

shell::WindowShape palette_shape(const shell::Size& window) {
  return shell::roundedRectShape({0, 0, window.width, window.height}, kPanelRadius);
}

std::optional<shell::Monitor> monitor_under(const std::vector<shell::Monitor>& monitors,
                                            const shell::Position& point) {
  for (const auto& m : monitors) {
    if (contains(m.bounds, point)) return m;
  }
  for (const auto& m : monitors) {
    if (m.primary) return m;
  }
  return std::nullopt;
}

void open_palette(shell::Windows& windows, shell::Events& events) {
  if (!windows.hasWindow(kLabel)) return;
  place(windows);
  (void)windows.showWindow(kLabel);
  (void)windows.focusWindow(kLabel);
  int64_t now = base::nowMillis();
  gOpenedAt.store(now > 0 ? static_cast<uint64_t>(now) : 0);
  gOpen.store(true);
  gFocusHiddenAt.store(0);
  events.emitTo(std::string(kLabel), "palette://opened", nullptr);
}

void hide_palette(shell::Windows& windows) {
  gOpen.store(false);
  if (!windows.hasWindow(kLabel)) return;
  (void)windows.hideWindow(kLabel);
}

void hide_palette_on_focus_loss(shell::Windows& windows) {
  gFocusHiddenAt.store(base::nowMillis());
  hide_palette(windows);
}

bool palette_just_lost_focus(int64_t nowMs) {
  int64_t at = gFocusHiddenAt.load();
  return at > 0 && nowMs >= at && nowMs - at < static_cast<int64_t>(kHotkeyGrabMs);
}

}  // namespace desktop::palette
