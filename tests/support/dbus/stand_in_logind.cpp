#include "tests/support/dbus/stand_in_logind.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/fd.h"

namespace testsupport {

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/>
      <arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/>
      <arg type="s" name="mode" direction="in"/>
      <arg type="h" name="pipe_fd" direction="out"/>
    </method>
    <signal name="PrepareForSleep">
      <arg type="b" name="start"/>
    </signal>
  </interface>
</node>)";

}  // namespace

struct StandInLogind::Impl {
  enum class State { kStarting, kServing, kFailed };
  struct Held {
    Lock lock;
    base::UniqueFd read;
  };

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                     gpointer self) {
    auto* s = static_cast<Impl*>(self);
    if (std::string_view(method) != "Inhibit") return;
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_error_literal(call, G_IO_ERROR, G_IO_ERROR_FAILED, "pipe");
      return;
    }
    GUnixFDList* list = g_unix_fd_list_new();
    g_unix_fd_list_append(list, fds[1], nullptr);
    ::close(fds[1]);
    {
      std::lock_guard lk(s->mu);
      s->held.push_back(Held{Lock{what, who, why, mode}, base::UniqueFd(fds[0])});
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(call, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }

  void serve(const std::string& address) {
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* err = nullptr;
    conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    bool ok = conn != nullptr && info != nullptr;
    if (ok) {
      g_dbus_connection_set_exit_on_close(conn, FALSE);
      static const GDBusInterfaceVTable vtable{&Impl::onCall, nullptr, nullptr, {}};
      ok = g_dbus_connection_register_object(conn, "/org/freedesktop/login1", info->interfaces[0],
                                             &vtable, this, nullptr, nullptr) != 0;
    }
    if (ok) {
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
    }
    g_clear_error(&err);
    if (ok) loop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lk(mu);
      state = ok ? State::kServing : State::kFailed;
    }
    cv.notify_all();
    if (ok) g_main_loop_run(loop);
    if (loop != nullptr) g_main_loop_unref(loop);
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (conn != nullptr) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::mutex mu;
  std::condition_variable cv;
  State state = State::kStarting;
  std::vector<Held> held;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  std::jthread thread;
};

StandInLogind::StandInLogind(const std::string& address) : impl_(std::make_unique<Impl>()) {
  Impl* s = impl_.get();
  s->thread = std::jthread([s, address] { s->serve(address); });
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [s] { return s->state != Impl::State::kStarting; });
}

StandInLogind::~StandInLogind() {
  if (impl_->loop != nullptr) {
    g_main_context_invoke(
        impl_->context,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        impl_->loop);
  }
  impl_->thread.join();
}

bool StandInLogind::serving() {
  std::lock_guard lk(impl_->mu);
  return impl_->state == Impl::State::kServing;
}

std::vector<StandInLogind::Lock> StandInLogind::locks() {
  std::lock_guard lk(impl_->mu);
  std::vector<Lock> out;
  for (const auto& h : impl_->held) {
    Lock l = h.lock;
    struct pollfd p {
      h.read.get(), POLLIN, 0
    };
    l.released = ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    out.push_back(l);
  }
  return out;
}

void StandInLogind::prepareForSleep(bool start) {
  g_dbus_connection_emit_signal(impl_->conn, nullptr, "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep",
                                g_variant_new("(b)", start), nullptr);
  g_dbus_connection_flush_sync(impl_->conn, nullptr, nullptr);
}

}  // namespace testsupport
