#include <algorithm>
#include <cmath>
#include <cstdio>

#include "desktop/src/shell/app_base.h"
#include "desktop/src/shell/gtk_core.h"
#include "desktop/src/shell/gtk_xshape.h"

namespace desktop::shell::gtk {

namespace {

// A page that never gets to draw (a stuck web process, a throttled frame) still shows by then.
constexpr guint kRevealAnywayMs = 2000;
// Resolves once the page has produced a frame since it was mapped: the second frame callback
// runs after the first frame was handed over.
constexpr const char* kFramesDrawn =
    "return await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
    "r(true))));";

// Without a compositor an X11 screen shows a see-through window's clear pixels as black.
bool cutsToShape(const Win& w) {
  if (!w.spec.transparent || !onX11()) return false;
  return !gdk_screen_is_composited(gtk_widget_get_screen(w.window));
}

cairo_region_t* regionOf(const WindowShape& shape) {
  cairo_region_t* r = cairo_region_create();
  for (const Rect& rc : shape.rects) {
    if (!(rc.width > 0 && rc.height > 0) || !std::isfinite(rc.x) || !std::isfinite(rc.y)) continue;
    double x0 = std::floor(rc.x), y0 = std::floor(rc.y);
    double x1 = std::ceil(rc.x + rc.width), y1 = std::ceil(rc.y + rc.height);
    if (!(x1 - x0 < 1e6 && y1 - y0 < 1e6 && std::abs(x0) < 1e6 && std::abs(y0) < 1e6)) continue;
    cairo_rectangle_int_t ri{int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
    cairo_region_union_rectangle(r, &ri);
  }
  return r;
}

// Drawing and input alike: clicks through the cut-away parts reach what is below.
void applyShape(Win& w) {
  bool cut = cutsToShape(w);
  if (!cut && !w.cut) return;
  cairo_region_t* r = nullptr;
  if (cut && !w.painted) {
    r = cairo_region_create();
  } else if (cut && w.spec.shape) {
    r = regionOf(*w.spec.shape);
  }
  gtk_widget_shape_combine_region(w.window, r);
  gtk_widget_input_shape_combine_region(w.window, r);
  // GDK alone would send it only once the window is viewable.
  setXShape(gtk_widget_get_window(w.window), r);
  if (r != nullptr) cairo_region_destroy(r);
  w.cut = r != nullptr;
}

void markPainted(Win& w) {
  if (w.revealTimer != 0) {
    g_source_remove(w.revealTimer);
    w.revealTimer = 0;
  }
  if (w.painted) return;
  w.painted = true;
  applyShape(w);
}

// Asks the page for a drawn frame once it is loaded and its window mapped; the window stays cut
// to nothing until then.
void probePaint(Win& w) {
  if (w.painted || !w.cut || !w.loaded || !gtk_widget_get_mapped(w.window)) return;
  if (w.revealTimer == 0) {
    w.revealTimer = g_timeout_add(
        kRevealAnywayMs,
        +[](gpointer p) -> gboolean {
          auto* win = static_cast<Win*>(p);
          win->revealTimer = 0;
          markPainted(*win);
          return G_SOURCE_REMOVE;
        },
        &w);
  }
  if (w.paintProbe != nullptr || w.view == nullptr) return;
  w.paintProbe = g_cancellable_new();
  webkit_web_view_call_async_javascript_function(
      w.view, kFramesDrawn, -1, nullptr, nullptr, nullptr, w.paintProbe,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        GError* err = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v != nullptr) g_object_unref(v);
        bool cancelled = err != nullptr && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (err != nullptr) g_error_free(err);
        if (cancelled) return;  // the window is gone
        auto* win = static_cast<Win*>(p);
        g_clear_object(&win->paintProbe);
        // A page that cannot answer (replaced meanwhile) is shown as it is.
        markPainted(*win);
      },
      &w);
}

void forgetShapeWork(Win& w) {
  if (w.view != nullptr) g_signal_handlers_disconnect_by_data(w.view, &w);
  if (w.revealTimer != 0) g_source_remove(w.revealTimer);
  w.revealTimer = 0;
  if (w.paintProbe != nullptr) {
    g_cancellable_cancel(w.paintProbe);
    g_clear_object(&w.paintProbe);
  }
  if (w.compositedHandler != 0) {
    g_signal_handler_disconnect(gtk_widget_get_screen(w.window), w.compositedHandler);
    w.compositedHandler = 0;
  }
}

}  // namespace

base::Status GtkApp::createWindow(const WindowSpec& spec) {
  return onMainStatus([this, spec] { return createWindowMain(spec); });
}

bool GtkApp::hasWindow(std::string_view label) const {
  std::string l(label);
  return onMain<bool>([this, l] { return windows_.contains(l); }, false);
}

std::vector<std::string> GtkApp::windowLabels() const {
  return onMain<std::vector<std::string>>(
      [this] {
        std::vector<std::string> out;
        for (const auto& [k, v] : windows_) out.push_back(k);
        return out;
      },
      {});
}

base::Status GtkApp::withWin(std::string_view label, std::function<void(Win&)> fn) {
  std::string l(label);
  return onMainStatus([this, l, fn = std::move(fn)]() -> base::Status {
    auto it = windows_.find(l);
    if (it == windows_.end()) return base::fail(noWindow(l));
    fn(*it->second);
    return {};
  });
}

base::Status GtkApp::showWindow(std::string_view label) {
  return withWin(label, [](Win& w) { gtk_widget_show(w.window); });
}

base::Status GtkApp::hideWindow(std::string_view label) {
  return withWin(label, [](Win& w) { gtk_widget_hide(w.window); });
}

base::Status GtkApp::focusWindow(std::string_view label) {
  return withWin(label, [](Win& w) {
    if (!w.spec.focusable) return;
    gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
    if (GdkWindow* gw = gtk_widget_get_window(w.window)) gdk_window_focus(gw, GDK_CURRENT_TIME);
  });
}

base::Status GtkApp::unminimizeWindow(std::string_view label) {
  return withWin(label, [](Win& w) {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    w.minimized = false;
  });
}

base::Status GtkApp::minimizeWindow(std::string_view label) {
  return withWin(label, [](Win& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
}

base::Status GtkApp::setWindowPosition(std::string_view label, Position p) {
  return withWin(label, [p](Win& w) {
    gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(p.x), static_cast<int>(p.y));
    w.pos = p;
  });
}

base::Status GtkApp::setWindowSize(std::string_view label, Size s) {
  return withWin(label, [s](Win& w) {
    if (!w.spec.resizable) {
      gtk_widget_set_size_request(w.box, std::max(1, static_cast<int>(s.width)),
                                  std::max(1, static_cast<int>(s.height)));
      w.fixed = s;
    }
    gtk_window_resize(GTK_WINDOW(w.window), std::max(1, static_cast<int>(s.width)),
                      std::max(1, static_cast<int>(s.height)));
  });
}

base::Status GtkApp::setWindowFullscreen(std::string_view label, bool on) {
  return withWin(label, [on](Win& w) {
    if (on) {
      gtk_window_fullscreen(GTK_WINDOW(w.window));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(w.window));
    }
  });
}

base::Status GtkApp::setWindowAlwaysOnTop(std::string_view label, bool on) {
  return withWin(label, [on](Win& w) {
    gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
    w.spec.alwaysOnTop = on;
  });
}

base::Status GtkApp::setWindowFocusable(std::string_view label, bool on) {
  return withWin(label, [on](Win& w) {
    gtk_window_set_accept_focus(GTK_WINDOW(w.window), on);
    gtk_window_set_focus_on_map(GTK_WINDOW(w.window), on);
    w.spec.focusable = on;
  });
}

base::Status GtkApp::setWindowTitle(std::string_view label, std::string_view title) {
  std::string t(title);
  return withWin(label, [t](Win& w) { gtk_window_set_title(GTK_WINDOW(w.window), t.c_str()); });
}

base::Status GtkApp::setWindowShape(std::string_view label, std::optional<WindowShape> shape) {
  return withWin(label, [shape = std::move(shape)](Win& w) {
    w.spec.shape = shape;
    applyShape(w);
  });
}

base::Status GtkApp::startDragging(std::string_view label) {
  return withWin(label, [](Win& w) {
    GdkWindow* gw = gtk_widget_get_window(w.window);
    if (gw == nullptr) return;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, gtk_get_current_event_time());
  });
}

base::Result<WindowState> GtkApp::windowState(std::string_view label) const {
  std::string l(label);
  return onMain<base::Result<WindowState>>(
      [this, l]() -> base::Result<WindowState> {
        auto it = windows_.find(l);
        if (it == windows_.end()) return base::fail(noWindow(l));
        const Win& w = *it->second;
        WindowState s;
        s.visible = gtk_widget_get_visible(w.window);
        s.focused = gtk_window_is_active(GTK_WINDOW(w.window));
        s.minimized = w.minimized;
        s.maximized = w.maximized;
        s.fullscreen = w.fullscreen;
        int x = 0, y = 0, wd = 0, ht = 0;
        gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
        gtk_window_get_size(GTK_WINDOW(w.window), &wd, &ht);
        s.position = {static_cast<double>(x), static_cast<double>(y)};
        s.size = {static_cast<double>(wd), static_cast<double>(ht)};
        if (!w.spec.resizable && !gtk_widget_get_mapped(w.window)) s.size = w.fixed;
        return s;
      },
      base::fail(base::Error("the event loop has ended")));
}

base::Status GtkApp::closeWindow(std::string_view label) {
  std::string l(label);
  return onMainStatus([this, l]() -> base::Status {
    if (!windows_.contains(l)) return base::fail(noWindow(l));
    requestCloseMain(l);
    return {};
  });
}

base::Status GtkApp::destroyWindow(std::string_view label) {
  return withWin(label, [](Win& w) { gtk_widget_destroy(w.window); });
}

std::vector<Monitor> GtkApp::monitors() const {
  return onMain<std::vector<Monitor>>(
      [] {
        std::vector<Monitor> out;
        GdkDisplay* d = gdk_display_get_default();
        if (d == nullptr) return out;
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
          GdkMonitor* m = gdk_display_get_monitor(d, i);
          GdkRectangle g, wa;
          gdk_monitor_get_geometry(m, &g);
          gdk_monitor_get_workarea(m, &wa);
          Monitor mon;
          const char* model = gdk_monitor_get_model(m);
          mon.name = model != nullptr ? model : "monitor-" + std::to_string(i);
          mon.bounds = {double(g.x), double(g.y), double(g.width), double(g.height)};
          mon.workArea = {double(wa.x), double(wa.y), double(wa.width), double(wa.height)};
          mon.scale = gdk_monitor_get_scale_factor(m);
          mon.primary = gdk_monitor_is_primary(m);
          out.push_back(mon);
        }
        return out;
      },
      {});
}

std::optional<Position> GtkApp::cursorPosition() const {
  return onMain<std::optional<Position>>(
      []() -> std::optional<Position> {
        GdkDisplay* d = gdk_display_get_default();
        if (d == nullptr) return std::nullopt;
        GdkSeat* seat = gdk_display_get_default_seat(d);
        GdkDevice* ptr = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (ptr == nullptr) return std::nullopt;
        int x = 0, y = 0;
        gdk_device_get_position(ptr, nullptr, &x, &y);
        return Position{double(x), double(y)};
      },
      std::nullopt);
}

base::Status GtkApp::createWindowMain(const WindowSpec& spec) {
  if (spec.label.empty()) return base::fail(base::Error("a window needs a label"));
  if (windows_.contains(spec.label) || webviews_.contains(spec.label)) {
    return base::fail(
        base::errorf("a webview with label {} already exists", base::quote(spec.label)));
  }
  auto w = std::make_unique<Win>();
  w->app = this;
  w->label = spec.label;
  w->spec = spec;
  GtkWindow* gw = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(gw);
  gtk_window_set_title(gw, spec.title.c_str());
  gtk_window_set_default_size(gw, std::max(1, int(spec.size.width)),
                              std::max(1, int(spec.size.height)));
  GdkGeometry geo{};
  int hints = 0;
  if (spec.minSize) {
    geo.min_width = int(spec.minSize->width);
    geo.min_height = int(spec.minSize->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (spec.maxSize) {
    geo.max_width = int(spec.maxSize->width);
    geo.max_height = int(spec.maxSize->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(gw, nullptr, &geo, GdkWindowHints(hints));
  gtk_window_set_resizable(gw, spec.resizable);
  gtk_window_set_decorated(gw, spec.decorations);
  gtk_window_set_deletable(gw, spec.closable);
  gtk_window_set_keep_above(gw, spec.alwaysOnTop);
  gtk_window_set_skip_taskbar_hint(gw, spec.skipTaskbar);
  gtk_window_set_skip_pager_hint(gw, spec.skipTaskbar);
  gtk_window_set_accept_focus(gw, spec.focusable);
  gtk_window_set_focus_on_map(gw, spec.focusable && spec.focus);
  if (!spec.maximizable && !spec.minimizable) {
    gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_UTILITY);
  }
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(w->window, rgba);
    gtk_widget_set_app_paintable(w->window, TRUE);
  }
  if (spec.position) {
    gtk_window_move(gw, int(spec.position->x), int(spec.position->y));
  } else if (spec.center) {
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  }
  w->accel = gtk_accel_group_new();
  gtk_window_add_accel_group(gw, w->accel);
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  w->overlay = gtk_overlay_new();
  gtk_box_pack_end(GTK_BOX(w->box), w->overlay, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(gw), w->box);
  // A window that cannot be resized takes its content's size, never its default size.
  if (!spec.resizable) {
    gtk_widget_set_size_request(w->box, std::max(1, int(spec.size.width)),
                                std::max(1, int(spec.size.height)));
    w->fixed = spec.size;
  }

  // Child web views sit where the program placed them, in logical pixels of the content area.
  g_signal_connect(
      w->overlay, "get-child-position",
      gcb(+[](GtkOverlay*, GtkWidget* widget, GdkRectangle* alloc, gpointer p) -> gboolean {
        auto* self = static_cast<GtkApp*>(p);
        for (auto& [label, v] : self->webviews_) {
          if (GTK_WIDGET(v->view) != widget) continue;
          alloc->x = int(v->bounds.x);
          alloc->y = int(v->bounds.y);
          alloc->width = std::max(1, int(v->bounds.width));
          alloc->height = std::max(1, int(v->bounds.height));
          return TRUE;
        }
        return FALSE;
      }),
      this);

  Win* raw = w.get();
  g_signal_connect(gw, "delete-event", gcb(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* win = static_cast<Win*>(p);
                     win->app->requestCloseMain(win->label);
                     return TRUE;  // requestCloseMain destroys the window when nobody objects
                   }),
                   raw);
  g_signal_connect(gw, "destroy", gcb(+[](GtkWidget*, gpointer p) {
                     auto* win = static_cast<Win*>(p);
                     forgetShapeWork(*win);
                     GtkApp* self = win->app;
                     std::string label = win->label;
                     for (auto it = self->webviews_.begin(); it != self->webviews_.end();) {
                       if (it->second->window == label) {
                         self->router().forgetWebview(it->first);
                         it = self->webviews_.erase(it);
                       } else {
                         ++it;
                       }
                     }
                     for (auto& [id, items] : self->checkItems_) {
                       std::erase_if(items, [&](const auto& e) { return e.first == label; });
                     }
                     std::unique_ptr<Win> owned = std::move(self->windows_[label]);
                     self->windows_.erase(label);
                     WindowEvent ev;
                     ev.kind = WindowEvent::Kind::Destroyed;
                     self->dispatchWindowEvent(label, ev);
                     if (owned && owned->accel) g_object_unref(owned->accel);
                   }),
                   raw);
  g_signal_connect(gw, "configure-event",
                   gcb(+[](GtkWidget* widget, GdkEventConfigure*, gpointer p) -> gboolean {
                     auto* win = static_cast<Win*>(p);
                     int x = 0, y = 0, wd = 0, ht = 0;
                     gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
                     gtk_window_get_size(GTK_WINDOW(widget), &wd, &ht);
                     Position pos{double(x), double(y)};
                     Size size{double(wd), double(ht)};
                     std::string label = win->label;
                     GtkApp* self = win->app;
                     bool moved = pos != win->pos, resized = size != win->size;
                     win->pos = pos;
                     win->size = size;
                     if (moved) {
                       WindowEvent ev;
                       ev.kind = WindowEvent::Kind::Moved;
                       ev.position = pos;
                       self->dispatchWindowEvent(label, ev);
                     }
                     if (resized) {
                       WindowEvent ev;
                       ev.kind = WindowEvent::Kind::Resized;
                       ev.size = size;
                       self->dispatchWindowEvent(label, ev);
                     }
                     return FALSE;
                   }),
                   raw);
  auto onFocus = +[](GtkWidget*, GdkEventFocus* e, gpointer p) -> gboolean {
    auto* win = static_cast<Win*>(p);
    bool in = e->in != 0;
    if (win->focused == in) return FALSE;
    win->focused = in;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Focused;
    ev.focused = in;
    std::string label = win->label;
    win->app->dispatchWindowEvent(label, ev);
    return FALSE;
  };
  g_signal_connect(gw, "focus-in-event", G_CALLBACK(onFocus), raw);
  g_signal_connect(gw, "focus-out-event", G_CALLBACK(onFocus), raw);
  g_signal_connect(gw, "window-state-event",
                   gcb(+[](GtkWidget*, GdkEventWindowState* e, gpointer p) -> gboolean {
                     auto* win = static_cast<Win*>(p);
                     win->minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     win->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     win->fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                     return FALSE;
                   }),
                   raw);

  if (spec.transparent) {
    g_signal_connect(gw, "map-event", gcb(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                       probePaint(*static_cast<Win*>(p));
                       return FALSE;
                     }),
                     raw);
    raw->compositedHandler = g_signal_connect(
        gtk_widget_get_screen(raw->window), "composited-changed", gcb(+[](GdkScreen*, gpointer p) {
          auto* win = static_cast<Win*>(p);
          applyShape(*win);
          probePaint(*win);
        }),
        raw);
  }

  windows_.emplace(spec.label, std::move(w));
  Wv* v = makeWebview(spec.label, spec.label, false);
  raw->view = v->view;
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(v->view, &clear);
    g_signal_connect(v->view, "load-changed",
                     gcb(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                       if (ev != WEBKIT_LOAD_FINISHED) return;
                       auto* win = static_cast<Win*>(p);
                       win->loaded = true;
                       probePaint(*win);
                     }),
                     raw);
    // Realized and cut before it can be mapped, so that it never shows uncut.
    if (cutsToShape(*raw)) gtk_widget_realize(raw->window);
    applyShape(*raw);
  }
  gtk_container_add(GTK_CONTAINER(raw->overlay), GTK_WIDGET(v->view));
  if (appMenu_) attachMenuBar(*raw);
  gtk_widget_show_all(raw->box);
  loadPage(*v, spec.page);
  if (spec.visible) {
    if (spec.focus && spec.focusable) {
      gtk_window_present(gw);
    } else {
      gtk_widget_show(raw->window);
    }
  }
  return {};
}

void GtkApp::requestCloseMain(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::CloseRequested;
  dispatchWindowEvent(label, ev);
  if (ev.closePrevented) return;
  it = windows_.find(label);  // the handler may have closed it already
  if (it != windows_.end()) gtk_widget_destroy(it->second->window);
}

}  // namespace desktop::shell::gtk
