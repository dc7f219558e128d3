#include <keybinder.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <unistd.h>

#include <filesystem>

#include "desktop/src/shell/accelerator.h"
#include "desktop/src/shell/gtk_core.h"

namespace desktop::shell::gtk {

namespace fs = std::filesystem;

namespace {

// An indicator without the library's stand-in for a desktop that has no tray host. The stand-in
// is a GtkStatusIcon, which only an X11 display can show: made on another one it has no image
// widget, and every picture it is given asks that missing widget for its scale (a Gtk-CRITICAL).
struct VemoraHostOnlyIndicator {
  AppIndicator parent;
};
struct VemoraHostOnlyIndicatorClass {
  AppIndicatorClass parent;
};

G_DEFINE_TYPE(VemoraHostOnlyIndicator, vemora_host_only_indicator, APP_INDICATOR_TYPE)

void vemora_host_only_indicator_class_init(VemoraHostOnlyIndicatorClass* c) {
  c->parent.fallback = nullptr;
  c->parent.unfallback = nullptr;
}

void vemora_host_only_indicator_init(VemoraHostOnlyIndicator*) {}

AppIndicator* newIndicator(const std::string& id, const std::string& icon) {
  constexpr auto kCategory = APP_INDICATOR_CATEGORY_APPLICATION_STATUS;
  if (onX11()) return app_indicator_new(id.c_str(), icon.c_str(), kCategory);
  auto* categories = G_ENUM_CLASS(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  const char* category = g_enum_get_value(categories, kCategory)->value_nick;
  auto* made = g_object_new(vemora_host_only_indicator_get_type(), "id", id.c_str(), "category",
                            category, "icon-name", icon.c_str(), nullptr);
  g_type_class_unref(categories);
  return APP_INDICATOR(made);
}

}  // namespace

base::Status GtkApp::setAppMenu(const Menu& menu) {
  return onMainStatus([this, menu]() -> base::Status {
    for (const auto& item : menu.items) {
      if (auto st = checkMenu(item); !st) return st;
    }
    appMenu_ = menu;
    for (auto& [label, w] : windows_) attachMenuBar(*w);
    return {};
  });
}

base::Status GtkApp::createTray(TraySpec spec) {
  return onMainStatus([this, spec = std::move(spec)]() mutable { return createTrayMain(spec); });
}

bool GtkApp::hasTray(std::string_view id) const {
  std::string i(id);
  return onMain<bool>([this, i] { return trays_.contains(i); }, false);
}

base::Status GtkApp::setTrayTooltip(std::string_view id, std::string_view text) {
  std::string i(id), t(text);
  return onMainStatus([this, i, t]() -> base::Status {
    auto it = trays_.find(i);
    if (it == trays_.end()) return base::fail(base::errorf("tray {} not found", base::quote(i)));
    it->second->spec.tooltip = t;
    app_indicator_set_title(it->second->indicator, t.c_str());
    return {};
  });
}

base::Result<bool> GtkApp::menuItemChecked(std::string_view id) const {
  std::string i(id);
  return onMain<base::Result<bool>>(
      [this, i]() -> base::Result<bool> {
        auto it = checkItems_.find(i);
        if (it == checkItems_.end() || it->second.empty()) {
          return base::fail(base::errorf("check item {} not found", base::quote(i)));
        }
        return static_cast<bool>(
            gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it->second.front().second)));
      },
      base::fail(base::Error("the event loop has ended")));
}

base::Status GtkApp::setMenuItemChecked(std::string_view id, bool on) {
  std::string i(id);
  return onMainStatus([this, i, on]() -> base::Status {
    auto it = checkItems_.find(i);
    if (it == checkItems_.end() || it->second.empty()) {
      return base::fail(base::errorf("check item {} not found", base::quote(i)));
    }
    setChecksQuietly(i, on);
    return {};
  });
}

base::Status GtkApp::registerShortcut(std::string_view accelerator, ShortcutHandler fn) {
  std::string a(accelerator);
  return onMainStatus([this, a, fn = std::move(fn)]() -> base::Status {
    if (!builder().has(Plugin::GlobalShortcut)) {
      return base::fail(base::Error("the global-shortcut plug-in is not registered"));
    }
    if (!keybinderReady_) {
      return base::fail(base::Error(kNoX11Display, "global shortcuts need an X11 display"));
    }
    if (shortcuts_.contains(a)) {
      return base::fail(base::errorf("shortcut {} is already registered", a));
    }
    auto gtk = gtkAccelerator(a);
    if (!gtk) return base::fail(gtk.error());
    auto entry = std::make_unique<ShortcutEntry>(ShortcutEntry{this, a, *gtk, fn});
    if (!keybinder_bind(gtk->c_str(), &GtkApp::onShortcut, entry.get())) {
      return base::fail(base::errorf("shortcut {} is taken or cannot be grabbed", a));
    }
    shortcuts_.emplace(a, std::move(entry));
    return {};
  });
}

base::Status GtkApp::unregisterShortcut(std::string_view accelerator) {
  std::string a(accelerator);
  return onMainStatus([this, a]() -> base::Status {
    auto it = shortcuts_.find(a);
    if (it == shortcuts_.end()) return base::fail(base::errorf("shortcut {} is not registered", a));
    keybinder_unbind(it->second->gtk.c_str(), &GtkApp::onShortcut);
    shortcuts_.erase(it);
    return {};
  });
}

bool GtkApp::isShortcutRegistered(std::string_view accelerator) const {
  std::string a(accelerator);
  return onMain<bool>([this, a] { return shortcuts_.contains(a); }, false);
}

base::Status GtkApp::checkMenu(const MenuItem& item) {
  if (!item.accelerator.empty()) {
    if (auto a = gtkAccelerator(item.accelerator); !a) return base::fail(a.error());
  }
  for (const auto& child : item.items) {
    if (auto st = checkMenu(child); !st) return st;
  }
  return {};
}

GtkWidget* GtkApp::buildMenu(const std::vector<MenuItem>& items, const std::string& tray,
                             const std::string& window, GtkAccelGroup* accel) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* w = nullptr;
    auto* target = new MenuTarget{this, item.id, tray, window, false, item.standard};
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu:
        w = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), buildMenu(item.items, tray, window, accel));
        break;
      case MenuItem::Kind::Check:
        w = gtk_check_menu_item_new_with_label(item.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
        checkItems_[item.id].emplace_back(tray.empty() ? window : "tray:" + tray, w);
        break;
      case MenuItem::Kind::Plain:
        w = gtk_menu_item_new_with_label(item.text.c_str());
        break;
      case MenuItem::Kind::Standard: {
        using S = MenuItem::Standard;
        const char* text = nullptr;
        switch (item.standard) {
          case S::About:
            text = "About";
            break;
          case S::Undo:
            text = "Undo";
            break;
          case S::Redo:
            text = "Redo";
            break;
          case S::Cut:
            text = "Cut";
            break;
          case S::Copy:
            text = "Copy";
            break;
          case S::Paste:
            text = "Paste";
            break;
          case S::SelectAll:
            text = "Select All";
            break;
          case S::Minimize:
            text = "Minimize";
            break;
          case S::Maximize:
            text = "Maximize";
            break;
          case S::CloseWindow:
            text = "Close Window";
            break;
          case S::Quit:
            text = "Quit";
            break;
          case S::Hide:
          case S::HideOthers:
          case S::ShowAll:
            break;  // macOS only: this platform shows no such entries
        }
        if (text == nullptr) {
          delete target;
          continue;
        }
        w = gtk_menu_item_new_with_label(text);
        target->standard = true;
        break;
      }
    }
    if (item.kind == MenuItem::Kind::Separator || item.kind == MenuItem::Kind::Submenu) {
      delete target;
    } else {
      gtk_widget_set_sensitive(w, item.enabled);
      g_signal_connect_data(
          w, "activate", G_CALLBACK(&GtkApp::onMenuActivate), target,
          [](gpointer p, GClosure*) { delete static_cast<MenuTarget*>(p); }, GConnectFlags(0));
      if (accel != nullptr && !item.accelerator.empty()) {
        if (auto a = gtkAccelerator(item.accelerator)) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(a->c_str(), &key, &mods);
          if (key != 0)
            gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        }
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}

void GtkApp::onMenuActivate(GtkMenuItem* item, gpointer data) {
  auto* t = static_cast<MenuTarget*>(data);
  GtkApp* self = t->app;
  if (self->suppressMenu_ > 0) return;
  if (t->standard) {
    self->standardAction(*t);
    return;
  }
  // A check entry's mark is already toggled; every copy of the entry (one per window) follows.
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    self->setChecksQuietly(t->id, gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
  }
  MenuTarget copy = *t;  // the handler may rebuild menus
  if (!copy.tray.empty()) {
    auto tr = self->trays_.find(copy.tray);
    if (tr == self->trays_.end()) return;
    auto fn = tr->second->spec.onMenu;
    if (fn) fn(*self, copy.id);
  } else {
    self->dispatchMenuEvent(copy.id);
  }
}

void GtkApp::setChecksQuietly(const std::string& id, bool on) {
  ++suppressMenu_;
  for (auto& [owner, w] : checkItems_[id]) {
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), on);
  }
  --suppressMenu_;
}

void GtkApp::standardAction(const MenuTarget& t) {
  using S = MenuItem::Standard;
  auto win = windows_.find(t.window);
  auto view = webviews_.find(t.window);
  auto edit = [&](const char* cmd) {
    if (view != webviews_.end()) webkit_web_view_execute_editing_command(view->second->view, cmd);
  };
  switch (t.which) {
    case S::About:
      gtk_show_about_dialog(win != windows_.end() ? GTK_WINDOW(win->second->window) : nullptr,
                            "program-name", info().name.c_str(), "version", info().version.c_str(),
                            nullptr);
      break;
    case S::Undo:
      edit(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case S::Redo:
      edit(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case S::Cut:
      edit(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case S::Copy:
      edit(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case S::Paste:
      edit(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case S::SelectAll:
      edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case S::Minimize:
      if (win != windows_.end()) gtk_window_iconify(GTK_WINDOW(win->second->window));
      break;
    case S::Maximize:
      if (win != windows_.end()) {
        if (win->second->maximized) {
          gtk_window_unmaximize(GTK_WINDOW(win->second->window));
        } else {
          gtk_window_maximize(GTK_WINDOW(win->second->window));
        }
      }
      break;
    case S::CloseWindow:
      requestCloseMain(t.window);
      break;
    case S::Quit:
      beginExit(0, false);
      break;
    default:
      break;
  }
}

void GtkApp::attachMenuBar(Win& w) {
  // The application menu goes to framed windows; frameless ones draw all they show themselves.
  if (!appMenu_ || !w.spec.decorations) return;
  if (w.menubar != nullptr) {
    for (auto& [id, items] : checkItems_) {
      std::erase_if(items, [&](const auto& e) { return e.first == w.label; });
    }
    gtk_widget_destroy(w.menubar);
    w.menubar = nullptr;
  }
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& top : appMenu_->items) {
    if (top.kind != MenuItem::Kind::Submenu) continue;
    GtkWidget* item = gtk_menu_item_new_with_label(top.text.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), buildMenu(top.items, "", w.label, w.accel));
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
  }
  gtk_box_pack_start(GTK_BOX(w.box), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
  w.menubar = bar;
}

base::Status GtkApp::createTrayMain(TraySpec& spec) {
  if (spec.id.empty()) return base::fail(base::Error("a tray icon needs an id"));
  if (trays_.contains(spec.id))
    return base::fail(base::errorf("tray {} already exists", base::quote(spec.id)));
  if (spec.icon.empty()) return base::fail(base::Error("a tray icon needs an image"));
  for (const auto& item : spec.menu.items) {
    if (auto st = checkMenu(item); !st) return st;
  }
  // The indicator takes its picture from a file: one per icon in the runtime folder.
  auto dir = runtimeDir(env_);
  if (!dir) return base::fail(dir.error());
  fs::path iconDir = *dir / (info().identifier + "-tray");
  std::error_code ec;
  fs::create_directories(iconDir, ec);
  std::string iconName = spec.id + "-" + std::to_string(::getpid());
  fs::path iconPath = iconDir / (iconName + ".png");
  GdkPixbuf* pb = pixbufFrom(spec.icon);
  if (pb == nullptr) return base::fail(base::Error("the tray image is malformed"));
  GError* err = nullptr;
  gboolean saved = gdk_pixbuf_save(pb, iconPath.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!saved) return base::fail(gerror(err, "tray image"));

  auto t = std::make_unique<TrayEntry>();
  t->spec = spec;
  // The picture by its full path rather than a name in a theme folder: with a theme folder the
  // library's own stand-in icon (used when the desktop has no tray host) reads past the end of
  // the search-path list.
  t->indicator = newIndicator(spec.id, iconPath.string());
  if (t->indicator == nullptr) return base::fail(base::Error("the tray icon cannot be made"));
  t->menu = buildMenu(spec.menu.items, spec.id, "", nullptr);
  g_object_ref_sink(t->menu);
  app_indicator_set_menu(t->indicator, GTK_MENU(t->menu));
  app_indicator_set_title(t->indicator, spec.tooltip.c_str());
  app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
  trays_.emplace(spec.id, std::move(t));
  return {};
}

void GtkApp::onShortcut(const char*, void* data) {
  auto* e = static_cast<ShortcutEntry*>(data);
  if (e->fn) e->fn(*e->app, ShortcutEvent{e->accelerator, ShortcutEvent::State::Pressed});
}

}  // namespace desktop::shell::gtk
