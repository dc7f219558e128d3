#pragma once

// Browser views: web views of outside sites laid over a rectangle of the main window, so that
// sites show inside the IDE's layout as tabs. The page picks each view's number; at most six
// stay alive, and opening or showing one hides the others.

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/shell/app.h"

namespace desktop::browser {

inline constexpr size_t kMaxBrowserViews = 6;

// Logical pixels from the top-left corner of the main window's content area.
struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// The "rect" argument: an object with "x", "y", "w" and "h" (other keys skipped), or an array of
// exactly those four numbers. The error is the reader's reason.
std::expected<Rect, std::string> read_rect(const shell::Json& value);

// "browser-7" for the view 7.
std::string browser_label(uint32_t id);

// The address as the URL parser normalised it, or the error text of the command.
std::expected<std::string, std::string> check_browser_url(std::string_view text);

// The program's one list of live views, most recently opened or shown first.
class BrowserViews {
 public:
  std::vector<uint32_t> ids() const;

  // Moves `id` to the front; the ids pushed out beyond six are returned (their views are to be
  // closed by the caller, outside the lock).
  std::vector<uint32_t> touch(uint32_t id);
  void remove(uint32_t id);
  std::vector<uint32_t> takeAll();

 private:
  mutable std::mutex mu_;
  std::deque<uint32_t> ids_;
};

// The managed list of the application, registered on first use.
BrowserViews& browser_views(shell::Process& process);

using Outcome = std::expected<void, std::string>;

std::expected<std::string, std::string> browser_open(shell::App& app, uint32_t id,
                                                     std::string_view url, const Rect& rect);
Outcome browser_show(shell::Webviews& webviews, shell::Process& process, uint32_t id,
                     const Rect& rect);
Outcome browser_rect(shell::Webviews& webviews, uint32_t id, const Rect& rect);
Outcome browser_hide(shell::Webviews& webviews, uint32_t id);
std::expected<std::string, std::string> browser_navigate(shell::Webviews& webviews, uint32_t id,
                                                         std::string_view url);
Outcome browser_back(shell::Webviews& webviews, uint32_t id);
Outcome browser_forward(shell::Webviews& webviews, uint32_t id);
Outcome browser_reload(shell::Webviews& webviews, uint32_t id);
Outcome browser_eval(shell::Webviews& webviews, uint32_t id, std::string_view script);
Outcome browser_close(shell::Webviews& webviews, shell::Process& process, uint32_t id);
void browser_close_all(shell::Webviews& webviews, shell::Process& process);

void hide_other_browser_views(shell::Webviews& webviews, shell::Process& process, uint32_t id);
void touch_browser_view(shell::Webviews& webviews, shell::Process& process, uint32_t id);
Outcome eval_in_browser_view(shell::Webviews& webviews, uint32_t id, std::string_view script);
// Every top-level navigation of a view: http and https are reported ("browser://url") and
// allowed, anything else is refused without a word.
bool on_browser_navigation(shell::Events& events, uint32_t id, const std::string& url);

}  // namespace desktop::browser
