#include "desktop/src/browser/browser_views.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "desktop/src/browser/web_url.h"

namespace desktop::browser {

namespace {

using Json = shell::Json;

std::expected<double, std::string> number(const Json& v) {
  if (!v.is_number()) {
    return std::unexpected("invalid type: " + std::string(v.type_name()) + ", expected f64");
  }
  return v.get<double>();
}

std::string shellError(const base::Status& s) { return s.error().message(); }

Outcome place(shell::Webviews& webviews, const std::string& label, const Rect& r) {
  shell::Rect bounds{r.x, r.y, std::max(r.w, 1.0), std::max(r.h, 1.0)};
  if (auto s = webviews.setWebviewBounds(label, bounds); !s) return std::unexpected(shellError(s));
  return {};
}

void closeViews(shell::Webviews& webviews, const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) {
    std::string label = browser_label(id);
    if (webviews.hasWebview(label)) (void)webviews.closeWebview(label);
  }
}

}  // namespace

std::expected<Rect, std::string> read_rect(const Json& value) {
  static constexpr const char* kKeys[] = {"x", "y", "w", "h"};
  double out[4] = {0, 0, 0, 0};
  if (value.is_array()) {
    if (value.size() != 4) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct Rect with 4 elements");
    }
    for (size_t i = 0; i < 4; ++i) {
      auto n = number(value[i]);
      if (!n) return std::unexpected(n.error());
      out[i] = *n;
    }
    return Rect{out[0], out[1], out[2], out[3]};
  }
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + std::string(value.type_name()) +
                           ", expected struct Rect");
  }
  // The parsed object keeps one member per key, so a repeated key cannot reach here.
  for (size_t i = 0; i < 4; ++i) {
    auto it = value.find(kKeys[i]);
    if (it == value.end()) return std::unexpected(std::string("missing field `") + kKeys[i] + "`");
    auto n = number(*it);
    if (!n) return std::unexpected(n.error());
    out[i] = *n;
  }
  return Rect{out[0], out[1], out[2], out[3]};
}

std::string browser_label(uint32_t id) { return "browser-" + std::to_string(id); }

std::expected<std::string, std::string> check_browser_url(std::string_view text) {
  auto u = parse_web_url(text);
  if (!u) return std::unexpected(std::string(text) + ": " + u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    return std::unexpected(u->scheme + ": only http and https open here");
  }
  return u->text;
}

std::vector<uint32_t> BrowserViews::ids() const {
  std::lock_guard lock(mu_);
  return {ids_.begin(), ids_.end()};
}

std::vector<uint32_t> BrowserViews::touch(uint32_t id) {
  std::lock_guard lock(mu_);
  ids_.erase(std::remove(ids_.begin(), ids_.end(), id), ids_.end());
  ids_.push_front(id);
  std::vector<uint32_t> out;
  while (ids_.size() > kMaxBrowserViews) {
    out.insert(out.begin(), ids_.back());
    ids_.pop_back();
  }
  return out;
}

void BrowserViews::remove(uint32_t id) {
  std::lock_guard lock(mu_);
  ids_.erase(std::remove(ids_.begin(), ids_.end(), id), ids_.end());
}

std::vector<uint32_t> BrowserViews::takeAll() {
  std::lock_guard lock(mu_);
  std::vector<uint32_t> out(ids_.begin(), ids_.end());
  ids_.clear();
  return out;
}

BrowserViews& browser_views(shell::Process& process) {
  if (auto v = process.states().tryState<BrowserViews>()) return *v;
  process.states().manage(
      std::make_shared<BrowserViews>());  // a racing first registration wins instead
  return process.states().state<BrowserViews>();
}

void hide_other_browser_views(shell::Webviews& webviews, shell::Process& process, uint32_t id) {
  for (uint32_t other : browser_views(process).ids()) {
    if (other == id) continue;
    std::string label = browser_label(other);
    if (webviews.hasWebview(label)) (void)webviews.hideWebview(label);
  }
}

void touch_browser_view(shell::Webviews& webviews, shell::Process& process, uint32_t id) {
  closeViews(webviews, browser_views(process).touch(id));
}

std::expected<std::string, std::string> browser_open(shell::App& app, uint32_t id,
                                                     std::string_view url, const Rect& rect) {
  auto address = check_browser_url(url);
  if (!address) return address;
  hide_other_browser_views(app, app, id);
  std::string label = browser_label(id);
  if (app.hasWebview(label)) {
    if (auto p = place(app, label, rect); !p) return std::unexpected(p.error());
    if (auto s = app.showWebview(label); !s) return std::unexpected(shellError(s));
    auto shown = app.webviewUrl(label);
    if (!shown || *shown != *address) {
      if (auto s = app.navigate(label, shell::Page::remote(*address)); !s) {
        return std::unexpected(shellError(s));
      }
    }
    touch_browser_view(app, app, id);
    return address;
  }
  if (!app.hasWindow("main")) return std::unexpected("the main window is gone");
  shell::ChildWebviewSpec spec;
  spec.label = label;
  spec.page = shell::Page::remote(*address);
  spec.bounds = {rect.x, rect.y, std::max(rect.w, 1.0), std::max(rect.h, 1.0)};
  spec.onNavigation = [&app, id](const std::string& to) {
    return on_browser_navigation(app, id, to);
  };
  if (auto s = app.createChildWebview("main", spec); !s) return std::unexpected(shellError(s));
  touch_browser_view(app, app, id);
  return address;
}

Outcome browser_show(shell::Webviews& webviews, shell::Process& process, uint32_t id,
                     const Rect& rect) {
  hide_other_browser_views(webviews, process, id);
  std::string label = browser_label(id);
  if (!webviews.hasWebview(label)) return {};
  if (auto p = place(webviews, label, rect); !p) return p;
  if (auto s = webviews.showWebview(label); !s) return std::unexpected(shellError(s));
  touch_browser_view(webviews, process, id);
  return {};
}

Outcome browser_rect(shell::Webviews& webviews, uint32_t id, const Rect& rect) {
  std::string label = browser_label(id);
  if (!webviews.hasWebview(label)) return {};
  return place(webviews, label, rect);
}

Outcome browser_hide(shell::Webviews& webviews, uint32_t id) {
  std::string label = browser_label(id);
  if (!webviews.hasWebview(label)) return {};
  if (auto s = webviews.hideWebview(label); !s) return std::unexpected(shellError(s));
  return {};
}

std::expected<std::string, std::string> browser_navigate(shell::Webviews& webviews, uint32_t id,
                                                         std::string_view url) {
  auto address = check_browser_url(url);
  if (!address) return address;
  std::string label = browser_label(id);
  if (!webviews.hasWebview(label)) return std::unexpected("the browser tab is not open");
  if (auto s = webviews.navigate(label, shell::Page::remote(*address)); !s) {
    return std::unexpected(shellError(s));
  }
  return address;
}

Outcome eval_in_browser_view(shell::Webviews& webviews, uint32_t id, std::string_view script) {
  std::string label = browser_label(id);
  if (!webviews.hasWebview(label)) return {};
  if (auto s = webviews.evalScript(label, script); !s) return std::unexpected(shellError(s));
  return {};
}

Outcome browser_back(shell::Webviews& webviews, uint32_t id) {
  return eval_in_browser_view(webviews, id, "history.back()");
}
Outcome browser_forward(shell::Webviews& webviews, uint32_t id) {
  return eval_in_browser_view(webviews, id, "history.forward()");
}
Outcome browser_reload(shell::Webviews& webviews, uint32_t id) {
  return eval_in_browser_view(webviews, id, "location.reload()");
}
Outcome browser_eval(shell::Webviews& webviews, uint32_t id, std::string_view script) {
  return eval_in_browser_view(webviews, id, script);
}

Outcome browser_close(shell::Webviews& webviews, shell::Process& process, uint32_t id) {
  browser_views(process).remove(id);
  std::string label = browser_label(id);
  if (!webviews.hasWebview(label)) return {};
  if (auto s = webviews.closeWebview(label); !s) return std::unexpected(shellError(s));
  return {};
}

void browser_close_all(shell::Webviews& webviews, shell::Process& process) {
  closeViews(webviews, browser_views(process).takeAll());
}

bool on_browser_navigation(shell::Events& events, uint32_t id, const std::string& url) {
  auto u = parse_web_url(url);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  Json payload = Json::object();
  payload["id"] = id;
  payload["url"] = u->text;
  events.emit("browser://url", payload);
  return true;
}

}  // namespace desktop::browser
