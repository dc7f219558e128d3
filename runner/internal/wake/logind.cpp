#include "runner/internal/wake/logind.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <utility>

#include "base/fs.h"
#include "base/strings.h"

namespace runner::wake {

namespace {

constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr int kCallTimeoutMs = 5000;
constexpr std::string_view kWho = "Vemora";

std::string takeMessage(GError* err) {
  std::string m = err != nullptr ? err->message : "unknown error";
  g_clear_error(&err);
  return m;
}

std::string supplyFile(const std::string& dir, const std::string& name, const char* file) {
  auto text = base::fs::readFile(base::fs::join(dir, name, file), 4096);
  return text ? base::trim(*text) : std::string();
}

struct Hooks {
  std::function<void()> onSleep;
  std::function<void()> onWake;
};

void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer data) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean start = FALSE;
  g_variant_get(params, "(b)", &start);
  const Hooks& h = *static_cast<const Hooks*>(data);
  // The hooks are outside code: a failing one must not end the watch.
  try {
    if (start) {
      h.onSleep();
    } else {
      h.onWake();
    }
  } catch (...) {
  }
}

}  // namespace

bool OnMainsPower(const std::string& powerSupplyDir) {
  auto entries = base::fs::readDir(powerSupplyDir);
  if (!entries) return true;
  bool discharging = false;
  for (const auto& e : *entries) {
    std::string type = supplyFile(powerSupplyDir, e.name, "type");
    if (type == "Battery") {
      discharging = discharging || supplyFile(powerSupplyDir, e.name, "status") == "Discharging";
    } else if (supplyFile(powerSupplyDir, e.name, "online") == "1") {
      return true;
    }
  }
  return !discharging;
}

Logind::Logind(LogindSettings settings) : settings_(std::move(settings)) {}

Logind::~Logind() {
  if (conn_ != nullptr) g_object_unref(conn_);
}

base::Result<GDBusConnection*> Logind::connection() {
  std::lock_guard lock(mu_);
  if (conn_ != nullptr && !g_dbus_connection_is_closed(conn_)) {
    return static_cast<GDBusConnection*>(g_object_ref(conn_));
  }
  if (conn_ != nullptr) g_clear_object(&conn_);
  if (settings_.bus.empty()) return base::fail(base::Error("no system bus is known"));
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      settings_.bus.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (c == nullptr) {
    return base::fail(base::errorf("the system bus {} cannot be reached: {}",
                                   base::quote(settings_.bus), takeMessage(err)));
  }
  // A bus that goes away ends this connection, never the runner.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  conn_ = c;
  return static_cast<GDBusConnection*>(g_object_ref(conn_));
}

std::string Logind::Unsupported() {
  auto conn = connection();
  if (!conn) return conn.error().message();
  GError* err = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(*conn, kName, kPath, "org.freedesktop.DBus.Peer", "Ping", nullptr,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  g_object_unref(*conn);
  if (reply == nullptr) return "logind does not answer on the system bus: " + takeMessage(err);
  g_variant_unref(reply);
  return "";
}

bool Logind::OnACPower() const { return OnMainsPower(settings_.powerSupplyDir); }

base::Result<base::UniqueFd> Logind::Inhibit(std::string_view what, std::string_view why) {
  auto conn = connection();
  if (!conn) return base::fail(conn.error());
  std::string w(what), who(kWho), reason(why);
  GUnixFDList* fds = nullptr;
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      *conn, kName, kPath, kManager, "Inhibit",
      g_variant_new("(ssss)", w.c_str(), who.c_str(), reason.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &err);
  g_object_unref(*conn);
  if (reply == nullptr) {
    return base::fail(base::errorf("logind refused the {} lock: {}", w, takeMessage(err)));
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &err) : -1;
  if (fds != nullptr) g_object_unref(fds);
  if (fd < 0) {
    return base::fail(base::errorf("logind sent no {} lock: {}", w,
                                   err != nullptr ? takeMessage(err) : "no descriptor"));
  }
  return base::UniqueFd(fd);
}

void Logind::WatchPower(const base::Context& ctx, const std::function<void()>& onSleep,
                        const std::function<void()>& onWake) {
  auto conn = connection();
  if (!conn) return;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Hooks hooks{onSleep, onWake};
  guint sub = g_dbus_connection_signal_subscribe(*conn, kName, kManager, "PrepareForSleep", kPath,
                                                 nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                 &onPrepareForSleep, &hooks, nullptr);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  {
    // Quit from an idle source of the loop's own context, so that an end before the loop runs is
    // not lost.
    auto reg = ctx.onCancel([context, loop] {
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          g_main_loop_ref(loop), [](gpointer l) { g_main_loop_unref(static_cast<GMainLoop*>(l)); });
      g_source_attach(quit, context);
      g_source_unref(quit);
    });
    if (!ctx.done()) g_main_loop_run(loop);
  }
  g_dbus_connection_signal_unsubscribe(*conn, sub);
  // What the subscription still has queued runs out here, before the hooks go.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(*conn);
}

bool Logind::LidGuardInstalled() { return Unsupported().empty(); }

base::Status Logind::SetLidGuard(bool on) {
  std::lock_guard held(lidMu_);
  if (!on) {
    lid_.reset();
    return {};
  }
  if (lid_) return {};
  auto taken = Inhibit("handle-lid-switch", "Work is running; a closed lid must not stop it");
  if (!taken) return base::fail(LidError(taken.error().message()));
  lid_ = std::move(*taken);
  return {};
}

std::shared_ptr<Logind> NewLogind(LogindSettings settings) {
  return std::make_shared<Logind>(std::move(settings));
}

KeeperHooks LogindHooks(const std::shared_ptr<Logind>& logind) {
  KeeperHooks h;
  h.onAC = [logind] { return logind->OnACPower(); };
  h.hold = [logind] { return logind->Inhibit("idle:sleep", "Keep-awake is on"); };
  h.setLid = [logind](bool on) { return logind->SetLidGuard(on); };
  h.lidInstalled = [logind] { return logind->LidGuardInstalled(); };
  h.unsupported = [logind] { return logind->Unsupported(); };
  return h;
}

}  // namespace runner::wake
