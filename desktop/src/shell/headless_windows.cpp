#include <fmt/format.h>

#include "desktop/src/shell/headless_app.h"

namespace desktop::shell {

base::Status HeadlessApp::withWindow(std::string_view label,
                                     const std::function<void(WindowRecord&)>& fn,
                                     std::string_view op) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return base::fail(noWindow(label));
  fn(it->second);
  ops_.push_back(fmt::format("{} {}", op, label));
  return {};
}

base::Status HeadlessApp::createWindow(const WindowSpec& spec) {
  std::lock_guard lock(mu_);
  if (spec.label.empty()) return base::fail(base::Error("a window needs a label"));
  if (windows_.contains(spec.label) || webviews_.contains(spec.label)) {
    return base::fail(
        base::errorf("a webview with label {} already exists", base::quote(spec.label)));
  }
  WindowRecord w;
  w.spec = spec;
  w.state.visible = spec.visible;
  w.state.focused = spec.visible && spec.focus && spec.focusable;
  w.state.size = spec.size;
  if (spec.position) {
    w.state.position = *spec.position;
  } else if (spec.center && !monitors_.empty()) {
    const Rect& b = monitors_.front().bounds;
    w.state.position = {b.x + (b.width - spec.size.width) / 2,
                        b.y + (b.height - spec.size.height) / 2};
  }
  cutLocked(w);
  windows_.emplace(spec.label, w);
  WebviewRecord v;
  v.label = spec.label;
  v.window = spec.label;
  v.url = pageUrl(spec.page);
  v.bounds = {0, 0, spec.size.width, spec.size.height};
  webviews_.emplace(spec.label, v);
  ops_.push_back("create " + spec.label);
  return {};
}

bool HeadlessApp::hasWindow(std::string_view label) const {
  std::lock_guard lock(mu_);
  return windows_.contains(label);
}

std::vector<std::string> HeadlessApp::windowLabels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : windows_) out.push_back(k);
  return out;
}

base::Status HeadlessApp::showWindow(std::string_view label) {
  return withWindow(
      label, [](WindowRecord& w) { w.state.visible = true; }, "show");
}

base::Status HeadlessApp::hideWindow(std::string_view label) {
  return withWindow(
      label,
      [](WindowRecord& w) {
        w.state.visible = false;
        w.state.focused = false;
      },
      "hide");
}

base::Status HeadlessApp::focusWindow(std::string_view label) {
  return withWindow(
      label,
      [this](WindowRecord& w) {
        if (!w.spec.focusable) return;
        for (auto& [k, other] : windows_) other.state.focused = false;
        w.state.focused = true;
      },
      "focus");
}

base::Status HeadlessApp::unminimizeWindow(std::string_view label) {
  return withWindow(
      label, [](WindowRecord& w) { w.state.minimized = false; }, "unminimize");
}

base::Status HeadlessApp::minimizeWindow(std::string_view label) {
  return withWindow(
      label,
      [](WindowRecord& w) {
        w.state.minimized = true;
        w.state.focused = false;
      },
      "minimize");
}

base::Status HeadlessApp::setWindowPosition(std::string_view label, Position p) {
  return withWindow(
      label, [p](WindowRecord& w) { w.state.position = p; }, "move");
}

base::Status HeadlessApp::setWindowSize(std::string_view label, Size s) {
  return withWindow(
      label, [s](WindowRecord& w) { w.state.size = s; }, "resize");
}

base::Status HeadlessApp::setWindowFullscreen(std::string_view label, bool on) {
  return withWindow(
      label, [on](WindowRecord& w) { w.state.fullscreen = on; },
      on ? "fullscreen" : "unfullscreen");
}

base::Status HeadlessApp::setWindowAlwaysOnTop(std::string_view label, bool on) {
  return withWindow(
      label, [on](WindowRecord& w) { w.spec.alwaysOnTop = on; },
      on ? "always-on-top" : "not-always-on-top");
}

base::Status HeadlessApp::setWindowFocusable(std::string_view label, bool on) {
  return withWindow(
      label, [on](WindowRecord& w) { w.spec.focusable = on; }, on ? "focusable" : "not-focusable");
}

base::Status HeadlessApp::setWindowTitle(std::string_view label, std::string_view title) {
  return withWindow(
      label, [title](WindowRecord& w) { w.spec.title = std::string(title); }, "title");
}

base::Status HeadlessApp::setWindowShape(std::string_view label, std::optional<WindowShape> shape) {
  return withWindow(
      label,
      [this, &shape](WindowRecord& w) {
        w.spec.shape = std::move(shape);
        cutLocked(w);
      },
      "shape");
}

// As the GTK shell does: only where see-through pixels cannot show, and to nothing until the
// page has painted.
void HeadlessApp::cutLocked(WindowRecord& w) const {
  if (!w.spec.transparent || composited_) {
    w.cut.reset();
  } else if (!w.painted) {
    w.cut = WindowShape{};
  } else {
    w.cut = w.spec.shape;
  }
}

base::Result<WindowState> HeadlessApp::windowState(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return base::fail(noWindow(label));
  return it->second.state;
}

base::Status HeadlessApp::startDragging(std::string_view label) {
  return withWindow(
      label, [](WindowRecord&) {}, "drag");
}

void HeadlessApp::removeWindowLocked(const std::string& label) {
  windows_.erase(label);
  for (auto it = webviews_.begin(); it != webviews_.end();) {
    if (it->second.window == label) {
      router().forgetWebview(it->first);
      it = webviews_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Status HeadlessApp::closeWindow(std::string_view label) {
  if (!hasWindow(label)) return base::fail(noWindow(label));
  requestClose(label);
  return {};
}

base::Status HeadlessApp::destroyWindow(std::string_view label) {
  std::string l(label);
  {
    std::lock_guard lock(mu_);
    if (!windows_.contains(label)) return base::fail(noWindow(label));
    removeWindowLocked(l);
    ops_.push_back("destroy " + l);
  }
  auto destroyed = [this, l] {
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Destroyed;
    dispatchWindowEvent(l, ev);
  };
  if (onMainThread()) {
    destroyed();
  } else {
    post(destroyed);
  }
  return {};
}

std::vector<Monitor> HeadlessApp::monitors() const {
  std::lock_guard lock(mu_);
  return monitors_;
}

std::optional<Position> HeadlessApp::cursorPosition() const {
  std::lock_guard lock(mu_);
  return cursor_;
}

void HeadlessApp::requestClose(std::string_view label) {
  std::string l(label);
  post([this, l] {
    if (!hasWindow(l)) return;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::CloseRequested;
    dispatchWindowEvent(l, ev);
    if (!ev.closePrevented) (void)destroyWindow(l);
  });
}

void HeadlessApp::setFocused(std::string_view label, bool focused) {
  std::string l(label);
  post([this, l, focused] {
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(l);
      if (it == windows_.end()) return;
      it->second.state.focused = focused;
    }
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Focused;
    ev.focused = focused;
    dispatchWindowEvent(l, ev);
  });
}

void HeadlessApp::moveByUser(std::string_view label, Position p) {
  std::string l(label);
  post([this, l, p] {
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(l);
      if (it == windows_.end()) return;
      it->second.state.position = p;
    }
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Moved;
    ev.position = p;
    dispatchWindowEvent(l, ev);
  });
}

void HeadlessApp::setMonitors(std::vector<Monitor> m) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(m);
}

void HeadlessApp::setCursor(std::optional<Position> p) {
  std::lock_guard lock(mu_);
  cursor_ = p;
}

void HeadlessApp::setComposited(bool on) {
  std::lock_guard lock(mu_);
  composited_ = on;
  for (auto& [label, w] : windows_) cutLocked(w);
}

void HeadlessApp::paintPage(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second.painted = true;
  cutLocked(it->second);
}

std::optional<HeadlessApp::WindowRecord> HeadlessApp::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

}  // namespace desktop::shell
