#include "runner/internal/wake/logind.h"

#include <chrono>
#include <utility>

#include "base/fs.h"
#include "base/strings.h"

namespace runner::wake {

namespace {

namespace dbus = base::dbus;

constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr auto kCallTimeout = std::chrono::seconds(5);
constexpr std::string_view kWho = "Vemora";

// No bus to ask: the error's text says why, and nothing is added to it.
const base::ErrorKind kNoBus{"no system bus"};

std::string supplyFile(const std::string& dir, const std::string& name, const char* file) {
  auto text = base::fs::readFile(base::fs::join(dir, name, file), 4096);
  return text ? base::trim(*text) : std::string();
}

base::Context callContext() {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kCallTimeout);
  (void)cancel;
  return ctx;
}

base::Error unreachable(const std::string& bus, const base::Error& why) {
  return base::errorf(kNoBus, "the system bus {} cannot be reached: {}", base::quote(bus),
                      why.message());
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

base::Result<dbus::Connection*> Logind::connectionLocked(const base::Context& ctx) {
  if (conn_ && !conn_->closed()) return conn_.get();
  conn_.reset();
  if (settings_.bus.empty()) return base::fail(base::Error(kNoBus, "no system bus is known"));
  auto c = dbus::Connection::open(ctx, settings_.bus);
  if (!c) return base::fail(unreachable(settings_.bus, c.error()));
  conn_ = std::move(*c);
  return conn_.get();
}

base::Result<dbus::Message> Logind::call(dbus::Message m) {
  std::lock_guard lock(mu_);
  base::Context ctx = callContext();
  auto conn = connectionLocked(ctx);
  if (!conn) return base::fail(conn.error());
  return (*conn)->call(ctx, std::move(m));
}

std::string Logind::Unsupported() {
  auto reply = call(dbus::Message::methodCall(kName, kPath, "org.freedesktop.DBus.Peer", "Ping"));
  if (reply) return "";
  if (reply.error().is(kNoBus)) return reply.error().message();
  return "logind does not answer on the system bus: " + reply.error().message();
}

bool Logind::OnACPower() const { return OnMainsPower(settings_.powerSupplyDir); }

base::Result<base::UniqueFd> Logind::Inhibit(std::string_view what, std::string_view why) {
  dbus::Message m = dbus::Message::methodCall(kName, kPath, kManager, "Inhibit");
  dbus::Writer(m).string(what).string(kWho).string(why).string("block");
  auto reply = call(std::move(m));
  if (!reply) {
    return base::fail(base::errorf("logind refused the {} lock: {}", what, reply.error()));
  }
  auto fd = dbus::Reader(*reply).unixFd();
  if (!fd) return base::fail(base::errorf("logind sent no {} lock: {}", what, fd.error()));
  return std::move(*fd);
}

void Logind::WatchPower(const base::Context& ctx, const std::function<void()>& onSleep,
                        const std::function<void()>& onWake) {
  if (settings_.bus.empty()) return;
  // A connection of the watch's own: it waits on the bus for as long as the context lasts.
  auto conn = dbus::Connection::open(ctx, settings_.bus);
  if (!conn) return;
  auto subscribed =
      (*conn)->addMatch(ctx, std::string("type='signal',sender='") + kName + "',interface='" +
                                 kManager + "',member='PrepareForSleep',path='" + kPath + "'");
  if (!subscribed) return;
  while (!ctx.done()) {
    auto m = (*conn)->next(ctx);
    if (!m) {
      // A bus that went away tells of no more sleeps until the watch ends.
      if ((*conn)->closed()) ctx.wait();
      return;
    }
    if (m->type != dbus::MessageType::kSignal || m->member != "PrepareForSleep" ||
        m->interface != kManager || m->path != kPath) {
      continue;
    }
    auto start = dbus::Reader(*m).boolean();
    if (!start) continue;
    // The hooks are outside code: a failing one must not end the watch.
    try {
      if (*start) {
        onSleep();
      } else {
        onWake();
      }
    } catch (...) {
    }
  }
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
