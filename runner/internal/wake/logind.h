#pragma once

// The machine's side of keeping awake on Linux: logind on the system bus holds it awake and keeps
// a closed lid from sleeping through inhibitor locks (each held while its descriptor stays open)
// and tells of sleep and wake; the power supplies' folder says whether mains power is on.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/dbus/connection.h"
#include "base/error.h"
#include "base/fd.h"
#include "runner/internal/wake/keeper.h"

namespace runner::wake {

// Where the system bus listens unless DBUS_SYSTEM_BUS_ADDRESS says otherwise.
inline constexpr std::string_view kSystemBus = "unix:path=/run/dbus/system_bus_socket";
inline constexpr std::string_view kPowerSupplyDir = "/sys/class/power_supply";

struct LogindSettings {
  // The system bus's D-Bus address; empty: there is none.
  std::string bus;
  std::string powerSupplyDir = std::string(kPowerSupplyDir);
};

// True unless the machine runs on battery: a battery discharges and no other supply (mains, USB)
// is online. A machine without supplies, or without the folder, counts as on mains power.
bool OnMainsPower(const std::string& powerSupplyDir);

class Logind {
 public:
  explicit Logind(LogindSettings settings);
  Logind(const Logind&) = delete;
  Logind& operator=(const Logind&) = delete;

  // Empty when logind answers on the system bus; else why the machine cannot be held awake.
  std::string Unsupported();
  bool OnACPower() const;
  // A blocking inhibitor lock on `what` ("idle:sleep", "handle-lid-switch"), held until the
  // descriptor is closed.
  base::Result<base::UniqueFd> Inhibit(std::string_view what, std::string_view why);
  // Calls onSleep when logind is about to put the machine to sleep and onWake when it has woken,
  // until the context ends; returns at once without a bus.
  void WatchPower(const base::Context& ctx, const std::function<void()>& onSleep,
                  const std::function<void()>& onWake);
  // Logind needs no permission set up beforehand: installed wherever it answers.
  bool LidGuardInstalled();
  // With true a lid-switch lock of its own is taken, with false it is let go; kLidError on
  // failure.
  base::Status SetLidGuard(bool on);

 private:
  // One call to logind on the shared connection, made on first use and again after it closed.
  base::Result<base::dbus::Message> call(base::dbus::Message m);
  base::Result<base::dbus::Connection*> connectionLocked(const base::Context& ctx);

  LogindSettings settings_;
  // Calls take turns on the one connection.
  std::mutex mu_;
  std::unique_ptr<base::dbus::Connection> conn_;
  std::mutex lidMu_;
  base::UniqueFd lid_;
};

std::shared_ptr<Logind> NewLogind(LogindSettings settings);

// A keeper's platform operations on logind: its hold an "idle:sleep" lock, its lid guard a
// "handle-lid-switch" lock, power from the supplies' folder.
KeeperHooks LogindHooks(const std::shared_ptr<Logind>& logind);

}  // namespace runner::wake
