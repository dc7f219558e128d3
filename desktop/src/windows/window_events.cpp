#include "desktop/src/windows/window_events.h"

#include "base/timefmt.h"
#include "desktop/src/log/desktop_log.h"
#include "desktop/src/palette/palette_window.h"
#include "desktop/src/windows/desks.h"
#include "desktop/src/windows/quit.h"

namespace desktop::windows {

void on_window_event(shell::App& app, const std::string& label, shell::WindowEvent& event) {
  on_window_event_at(app, label, event, base::nowMillis(), palette::palette_opened_at());
}

void on_window_event_at(shell::App& app, const std::string& label, shell::WindowEvent& event,
                        int64_t nowMs, uint64_t paletteShownAtMs) {
  using Kind = shell::WindowEvent::Kind;
  if (event.kind == Kind::CloseRequested) {
    if (desk_id_from_label(label)) {
      save_desk_spot(app, app, label);
      return;
    }
    event.preventClose();
    (void)app.hideWindow(label);
    if (label == "main") offer_close_hint(app);
    return;
  }
  if (event.kind != Kind::Focused || event.focused || label != "palette") return;
  int64_t shown = static_cast<int64_t>(paletteShownAtMs);
  uint64_t elapsed = nowMs > shown ? static_cast<uint64_t>(nowMs - shown) : 0;
  if (elapsed < kPaletteBlipMs) {
    log::append_desktop_log(
        app, "palette: focus blip " + std::to_string(elapsed) + "ms into the show — staying");
    return;
  }
  log::append_desktop_log(
      app, "palette: focus lost " + std::to_string(elapsed) + "ms after the show — hiding");
  palette::hide_palette_on_focus_loss(app);
}

}  // namespace desktop::windows
