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

namespace testsupport {

struct Keyring::Procs {
  std::unique_ptr<base::proc::Process> bus;
  std::unique_ptr<base::proc::Process> keyring;
};

namespace {

// Only the keyring we start may own names: nothing is activated behind the test's back.
constexpr const char* kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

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
  auto bus = base::lookPath("dbus-daemon");
  if (!bus) return "dbus-daemon";
  auto daemon = base::lookPath("gnome-keyring-daemon");
  if (!daemon) return "gnome-keyring-daemon";

  const char* tmp = ::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vemora-keyring-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "a temporary folder";
  dir_ = tmpl;
  for (const char* sub : {"home", "home/.local/share", "home/.config", "run"}) {
    if (!base::fs::makePrivateDir(dir_ + "/" + sub)) return "a temporary folder";
  }
  std::string socket = dir_ + "/bus";
  std::string config = kBusConfig;
  config.replace(config.find("@SOCKET@"), 8, socket);
  if (!base::fs::writeFileAtomic(dir_ + "/bus.conf", config, 0600)) return "a bus configuration";

  std::vector<std::string> env = {"HOME=" + dir_ + "/home",
                                  "XDG_DATA_HOME=" + dir_ + "/home/.local/share",
                                  "XDG_CONFIG_HOME=" + dir_ + "/home/.config",
                                  "XDG_RUNTIME_DIR=" + dir_ + "/run", "PATH=/usr/bin:/bin"};
  procs_ = std::make_unique<Procs>();

  // The bus says its address once it listens.
  struct Printed {
    std::mutex mu;
    std::condition_variable cv;
    std::string address;
  };
  auto printed = std::make_shared<Printed>();
  base::proc::Command busCmd;
  busCmd.argv = {*bus, "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile",
                 "--print-address=1"};
  busCmd.env = env;
  busCmd.stdoutMode = base::proc::Output::kLines;
  busCmd.onStdout = [printed](std::string_view line) {
    std::lock_guard lk(printed->mu);
    if (printed->address.empty()) printed->address = base::trim(line);
    printed->cv.notify_all();
  };
  auto busProc = base::proc::Process::start(base::Context::background(), std::move(busCmd));
  if (!busProc) return "dbus-daemon (" + busProc.error().message() + ")";
  procs_->bus = std::move(*busProc);
  {
    std::unique_lock lk(printed->mu);
    if (!printed->cv.wait_for(lk, std::chrono::seconds(10),
                              [&] { return !printed->address.empty(); })) {
      return "dbus-daemon (no address)";
    }
    address_ = printed->address;
  }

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
  if (procs_) {
    for (auto* p : {&procs_->keyring, &procs_->bus}) {
      if (*p) {
        (void)(*p)->signal(SIGTERM);
        (void)(*p)->wait();
        p->reset();
      }
    }
  }
  if (!dir_.empty()) (void)base::fs::removeAll(dir_);
}

}  // namespace testsupport
