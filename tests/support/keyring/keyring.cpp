#include "tests/support/keyring/keyring.h"

#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/lookpath.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "tests/support/dbus/private_bus.h"

namespace testsupport {

struct Keyring::Procs {
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<base::proc::Process> keyring;
};

namespace {

bool secretsOwned(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (conn == nullptr) {
    g_clear_error(&err);
    return false;
  }
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&err);
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return owned;
}

}  // namespace

Keyring* Keyring::shared(std::string* why) {
  static std::mutex mu;
  static std::unique_ptr<Keyring> instance;
  static std::string failure;
  static bool tried = false;
  std::lock_guard lk(mu);
  if (!tried) {
    tried = true;
    std::unique_ptr<Keyring> k(new Keyring());
    failure = k->start();
    if (failure.empty()) {
      instance = std::move(k);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", instance->address_.c_str(), 1);
      // Stopped at exit, after every test; the bus goes last.
      std::atexit([] { instance.reset(); });
    }
  }
  if (why != nullptr) *why = failure;
  return instance.get();
}

std::string Keyring::start() {
  std::string missing;
  // Only the keyring started here owns names: nothing is activated behind the test's back.
  auto bus = PrivateBus::start(&missing);
  if (!bus) return missing;
  auto daemon = base::lookPath("gnome-keyring-daemon");
  if (!daemon) return "gnome-keyring-daemon";
  dir_ = bus->dir();
  address_ = bus->address();
  procs_ = std::make_unique<Procs>();
  procs_->bus = std::move(bus);
  for (const char* sub : {"home", "home/.local/share", "home/.config", "run"}) {
    if (!base::fs::makePrivateDir(dir_ + "/" + sub)) return "a temporary folder";
  }
  std::vector<std::string> env = {"HOME=" + dir_ + "/home",
                                  "XDG_DATA_HOME=" + dir_ + "/home/.local/share",
                                  "XDG_CONFIG_HOME=" + dir_ + "/home/.config",
                                  "XDG_RUNTIME_DIR=" + dir_ + "/run", "PATH=/usr/bin:/bin"};

  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  base::proc::Command keyCmd;
  keyCmd.argv = {*daemon, "--foreground", "--unlock", "--components=secrets"};
  keyCmd.env = env;
  keyCmd.stdinMode = base::proc::Stdin::kText;
  keyCmd.stdinText = "vemora-test";
  auto keyProc = base::proc::Process::start(base::Context::background(), std::move(keyCmd));
  if (!keyProc) return "gnome-keyring-daemon (" + keyProc.error().message() + ")";
  procs_->keyring = std::move(*keyProc);
  // The daemon tells nobody when it has taken its name; the bus is asked until it has.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!secretsOwned(address_)) {
    if (std::chrono::steady_clock::now() > until) return "gnome-keyring-daemon (never answered)";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

Keyring::~Keyring() {
  if (procs_ && procs_->keyring) {
    (void)procs_->keyring->signal(SIGTERM);
    (void)procs_->keyring->wait();
  }
  // The bus goes last, and its folder with it.
  procs_.reset();
}

}  // namespace testsupport
