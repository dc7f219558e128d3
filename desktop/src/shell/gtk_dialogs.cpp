#include <libnotify/notify.h>

#include <filesystem>

#include "desktop/src/shell/gtk_core.h"

namespace desktop::shell::gtk {

namespace fs = std::filesystem;

void GtkApp::showMessage(const MessageDialog& d, std::function<void()> done) {
  post([this, d, done = std::move(done)] {
    GtkWidget* dlg = messageDialog(d.title, d.text, d.kind, GTK_BUTTONS_OK);
    auto* cb = new std::function<void(bool)>([done](bool) {
      if (done) done();
    });
    runDialog(dlg, cb);
  });
}

void GtkApp::confirm(const ConfirmDialog& d, std::function<void(bool)> done) {
  post([this, d, done = std::move(done)] {
    GtkWidget* dlg = messageDialog(d.title, d.text, d.kind, GTK_BUTTONS_NONE);
    gtk_dialog_add_button(GTK_DIALOG(dlg), d.cancelLabel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dlg), d.okLabel.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_OK);
    runDialog(dlg, new std::function<void(bool)>(done));
  });
}

void GtkApp::pickFolder(const FolderDialog& d,
                        std::function<void(std::optional<std::string>)> done) {
  post([d, done = std::move(done)] {
    GtkFileChooserNative* fc = gtk_file_chooser_native_new(
        d.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (!d.startFolder.empty()) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(fc), d.startFolder.c_str());
    }
    auto* cb = new std::function<void(std::optional<std::string>)>(done);
    g_signal_connect(fc, "response", gcb(+[](GtkNativeDialog* dlg, int resp, gpointer p) {
                       auto* f = static_cast<std::function<void(std::optional<std::string>)>*>(p);
                       std::optional<std::string> out;
                       if (resp == GTK_RESPONSE_ACCEPT) {
                         gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
                         if (path != nullptr) out = takeString(path);
                       }
                       if (*f) (*f)(out);
                       delete f;
                       g_object_unref(dlg);
                     }),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(fc));
  });
}

base::Status GtkApp::notify(const Notification& n) {
  return onMainStatus([this, n]() -> base::Status {
    if (!notifyReady_) return base::fail(base::Error("notifications are not available"));
    NotifyNotification* note =
        notify_notification_new(n.title.c_str(), n.body.c_str(), "dialog-information");
    if (!n.sound.empty()) notify_notification_set_hint_string(note, "sound-name", n.sound.c_str());
    GError* err = nullptr;
    gboolean ok = notify_notification_show(note, &err);
    g_object_unref(note);
    if (!ok) return base::fail(gerror(err, "notification"));
    return {};
  });
}

base::Status GtkApp::setClipboardText(std::string_view text) {
  std::string t(text);
  return onMainStatus([t]() -> base::Status {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, t.data(), static_cast<gint>(t.size()));
    gtk_clipboard_store(cb);
    return {};
  });
}

base::Result<std::string> GtkApp::clipboardText() const {
  return onMain<base::Result<std::string>>(
      []() -> base::Result<std::string> {
        gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (t == nullptr) return base::fail(base::Error("the clipboard holds no text"));
        return takeString(t);
      },
      base::fail(base::Error("the event loop has ended")));
}

base::Status GtkApp::openUrl(std::string_view url) {
  std::string u(url);
  return onMainStatus([u]() -> base::Status {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
      return base::fail(gerror(err, "open " + u));
    }
    return {};
  });
}

base::Status GtkApp::openPath(const fs::path& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(fs::absolute(path).c_str(), nullptr, &err);
  if (uri == nullptr) return base::fail(gerror(err, "open " + path.string()));
  return openUrl(takeString(uri));
}

base::Status GtkApp::revealPath(const fs::path& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(fs::absolute(path).c_str(), nullptr, &err);
  if (uri == nullptr) return base::fail(gerror(err, "reveal " + path.string()));
  std::string u = takeString(uri);
  // The file manager's own interface selects the item; without one, open its folder.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) {
    const gchar* uris[] = {u.c_str(), nullptr};
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    if (r != nullptr) {
      g_variant_unref(r);
      return {};
    }
  }
  return openPath(path.parent_path());
}

GtkWidget* GtkApp::messageDialog(const std::string& title, const std::string& text,
                                 MessageDialog::Kind kind, GtkButtonsType buttons) {
  GtkMessageType type = kind == MessageDialog::Kind::Error     ? GTK_MESSAGE_ERROR
                        : kind == MessageDialog::Kind::Warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
  GtkWidget* dlg =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
  return dlg;
}

void GtkApp::runDialog(GtkWidget* dlg, std::function<void(bool)>* cb) {
  g_signal_connect(dlg, "response", gcb(+[](GtkDialog* d, int resp, gpointer p) {
                     auto* f = static_cast<std::function<void(bool)>*>(p);
                     gtk_widget_destroy(GTK_WIDGET(d));
                     if (*f) (*f)(resp == GTK_RESPONSE_OK);
                     delete f;
                   }),
                   cb);
  gtk_window_present(GTK_WINDOW(dlg));
}

}  // namespace desktop::shell::gtk
