#include <fmt/format.h>

#include "desktop/src/shell/accelerator.h"
#include "desktop/src/shell/headless_app.h"

namespace desktop::shell {

MenuItem* HeadlessApp::findItemLocked(std::string_view id) {
  std::function<MenuItem*(std::vector<MenuItem>&)> walk =
      [&](std::vector<MenuItem>& items) -> MenuItem* {
    for (auto& it : items) {
      if (it.kind != MenuItem::Kind::Submenu && it.kind != MenuItem::Kind::Separator &&
          it.kind != MenuItem::Kind::Standard && it.id == id) {
        return &it;
      }
      if (auto* found = walk(it.items)) return found;
    }
    return nullptr;
  };
  for (auto& [k, t] : trays_) {
    if (auto* f = walk(t.menu.items)) return f;
  }
  if (appMenu_) return walk(appMenu_->items);
  return nullptr;
}

const MenuItem* HeadlessApp::findItemLocked(std::string_view id) const {
  return const_cast<HeadlessApp*>(this)->findItemLocked(id);
}

base::Status HeadlessApp::setAppMenu(const Menu& menu) {
  std::lock_guard lock(mu_);
  appMenu_ = menu;
  ops_.push_back("app-menu");
  return {};
}

base::Status HeadlessApp::createTray(TraySpec spec) {
  std::lock_guard lock(mu_);
  if (spec.icon.empty()) return base::fail(base::Error("a tray icon needs an image"));
  if (trays_.contains(spec.id)) {
    return base::fail(base::errorf("tray {} already exists", base::quote(spec.id)));
  }
  ops_.push_back("tray " + spec.id);
  trays_.emplace(spec.id, std::move(spec));
  return {};
}

bool HeadlessApp::hasTray(std::string_view id) const {
  std::lock_guard lock(mu_);
  return trays_.contains(id);
}

base::Status HeadlessApp::setTrayTooltip(std::string_view id, std::string_view text) {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return base::fail(base::errorf("tray {} not found", base::quote(id)));
  it->second.tooltip = std::string(text);
  return {};
}

base::Result<bool> HeadlessApp::menuItemChecked(std::string_view id) const {
  std::lock_guard lock(mu_);
  const MenuItem* m = findItemLocked(id);
  if (m == nullptr || m->kind != MenuItem::Kind::Check) {
    return base::fail(base::errorf("check item {} not found", base::quote(id)));
  }
  return m->checked;
}

base::Status HeadlessApp::setMenuItemChecked(std::string_view id, bool on) {
  std::lock_guard lock(mu_);
  MenuItem* m = findItemLocked(id);
  if (m == nullptr || m->kind != MenuItem::Kind::Check) {
    return base::fail(base::errorf("check item {} not found", base::quote(id)));
  }
  m->checked = on;
  return {};
}

base::Status HeadlessApp::registerShortcut(std::string_view accelerator, ShortcutHandler fn) {
  // Read as the GTK shell reads it, so that a text it refuses is refused here too.
  if (auto gtk = gtkAccelerator(accelerator); !gtk) return base::fail(gtk.error());
  std::lock_guard lock(mu_);
  if (noX11_) return base::fail(base::Error(kNoX11Display, "global shortcuts need an X11 display"));
  if (shortcuts_.contains(accelerator)) {
    return base::fail(base::errorf("shortcut {} is already registered", accelerator));
  }
  shortcuts_.emplace(std::string(accelerator), std::move(fn));
  ops_.push_back(fmt::format("shortcut {}", accelerator));
  return {};
}

base::Status HeadlessApp::unregisterShortcut(std::string_view accelerator) {
  std::lock_guard lock(mu_);
  auto it = shortcuts_.find(accelerator);
  if (it == shortcuts_.end()) {
    return base::fail(base::errorf("shortcut {} is not registered", accelerator));
  }
  shortcuts_.erase(it);
  return {};
}

void HeadlessApp::dropX11Display() {
  std::lock_guard lock(mu_);
  noX11_ = true;
}

bool HeadlessApp::isShortcutRegistered(std::string_view accelerator) const {
  std::lock_guard lock(mu_);
  return shortcuts_.contains(accelerator);
}

void HeadlessApp::clickTrayItem(std::string_view trayId, std::string_view itemId) {
  std::string t(trayId), i(itemId);
  post([this, t, i] {
    std::function<void(App&, const std::string&)> handler;
    {
      std::lock_guard lock(mu_);
      auto it = trays_.find(t);
      if (it == trays_.end()) return;
      if (MenuItem* m = findItemLocked(i); m && m->kind == MenuItem::Kind::Check) {
        m->checked = !m->checked;  // the click toggles the mark before the handler runs
      }
      handler = it->second.onMenu;
    }
    if (handler) handler(*this, i);
  });
}

void HeadlessApp::clickTrayIcon(std::string_view trayId, const TrayIconEvent& ev) {
  std::string t(trayId);
  post([this, t, ev] {
    std::function<void(App&, const TrayIconEvent&)> handler;
    {
      std::lock_guard lock(mu_);
      auto it = trays_.find(t);
      if (it == trays_.end()) return;
      handler = it->second.onIconEvent;
    }
    if (handler) handler(*this, ev);
  });
}

void HeadlessApp::clickMenuItem(std::string_view itemId) {
  std::string i(itemId);
  post([this, i] {
    {
      std::lock_guard lock(mu_);
      if (MenuItem* m = findItemLocked(i); m && m->kind == MenuItem::Kind::Check) {
        m->checked = !m->checked;
      }
    }
    dispatchMenuEvent(i);
  });
}

void HeadlessApp::pressShortcut(std::string_view accelerator) {
  std::string a(accelerator);
  post([this, a] {
    ShortcutHandler h;
    {
      std::lock_guard lock(mu_);
      auto it = shortcuts_.find(a);
      if (it == shortcuts_.end()) return;
      h = it->second;
    }
    if (h) h(*this, ShortcutEvent{a, ShortcutEvent::State::Pressed});
  });
}

std::optional<Menu> HeadlessApp::appMenu() const {
  std::lock_guard lock(mu_);
  return appMenu_;
}

std::optional<TraySpec> HeadlessApp::tray(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

}  // namespace desktop::shell
