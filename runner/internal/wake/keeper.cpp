#include "runner/internal/wake/keeper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <utility>

#include "base/fd.h"
#include "base/fs.h"
#include "runner/internal/wake/decode.h"

namespace runner::wake {

namespace {

// A policy file is three booleans; anything much larger is not one.
constexpr size_t kMaxPolicyFile = 64 << 10;

// The policy file is written in place, not through a temporary file: a torn write reads back as
// all off, which is the safe side.
base::Status writeInPlace(const std::string& path, std::string_view data, mode_t mode) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return base::fail(base::sysError("open " + path, errno));
  // An older file may carry a looser mode.
  if (::fchmod(fd.get(), mode) != 0) return base::fail(base::sysError("chmod " + path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.close() != 0) return base::fail(base::sysError("close " + path, errno));
  return {};
}

}  // namespace

base::json::Value Policy::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["enabled"] = Enabled;
  v["onBatteryToo"] = OnBatteryToo;
  v["lidGuard"] = LidGuard;
  return v;
}

base::Result<Policy> decodePolicy(const base::json::Value& v) {
  auto matched = matchMembers(v, {"enabled", "onBatteryToo", "lidGuard"});
  if (!matched) return base::fail(matched.error());
  base::json::Reader r(*matched);
  Policy p;
  p.Enabled = r.boolean("enabled");
  p.OnBatteryToo = r.boolean("onBatteryToo");
  p.LidGuard = r.boolean("lidGuard");
  if (const base::Error* e = r.error()) return base::fail(*e);
  return p;
}

base::json::Value Status::toJSON() const {
  base::json::Value v = Policy::toJSON();
  v["holding"] = Holding;
  v["onAC"] = OnAC;
  v["supported"] = Supported;
  v["lidGuardInstalled"] = LidGuardInstalled;
  v["lidGuardArmed"] = LidGuardArmed;
  base::json::omitEmpty(v, "lidGuardCommand", LidGuardCommand);
  v["busy"] = Busy;
  base::json::omitEmpty(v, "lidNote", LidNote);
  base::json::omitEmpty(v, "supportNote", SupportNote);
  return v;
}

std::string DefaultPolicyPath(std::string_view home) {
  if (home.empty()) return "";
  return base::fs::join(home, ".vemora", "awake.json");
}

Policy loadPolicy(const std::string& path) {
  if (path.empty()) return {};
  auto text = base::fs::readFile(path, kMaxPolicyFile);
  if (!text) return {};
  auto value = base::json::parse(*text);
  if (!value) return {};
  auto policy = decodePolicy(*value);
  if (!policy) return {};
  return *policy;
}

base::Status savePolicy(const std::string& path, const Policy& policy) {
  if (path.empty()) return {};
  if (auto made = base::fs::makePrivateDir(base::fs::dirName(path)); !made) return made;
  return writeInPlace(path, base::json::encode(policy.toJSON()), 0600);
}

Keeper::Keeper(std::string path, KeeperHooks hooks)
    : awake_(std::move(hooks.hold)),
      policy_(loadPolicy(path)),
      path_(std::move(path)),
      onAC_(hooks.onAC ? std::move(hooks.onAC) : std::function<bool()>(OnACPower)),
      setLid_(std::move(hooks.setLid)),
      lidInstalled_(std::move(hooks.lidInstalled)),
      unsupported_(std::move(hooks.unsupported)),
      tick_(hooks.tick > base::Duration::zero() ? hooks.tick : kTick) {
  if (hooks.acquire && hooks.release) {
    acquire_ = std::move(hooks.acquire);
    release_ = std::move(hooks.release);
  } else {
    acquire_ = [this] { awake_.Acquire(); };
    release_ = [this] { awake_.Release(); };
  }
}

Keeper::~Keeper() { Stop(); }

Keeper& Keeper::WithBusy(std::function<int64_t()> busy) {
  std::lock_guard lock(mu_);
  busy_ = std::move(busy);
  return *this;
}

void Keeper::Start() {
  std::lock_guard life(lifeMu_);
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
  }
  apply();
  ticker_ = std::jthread([this](std::stop_token stop) { tickLoop(std::move(stop)); });
}

void Keeper::tickLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  while (true) {
    cv.wait_for(lock, stop, tick_, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    // The hooks are outside code: a failing tick must not end the thread, the next one retries.
    try {
      apply();
    } catch (...) {
    }
    lock.lock();
  }
}

void Keeper::Stop() {
  std::lock_guard life(lifeMu_);
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
  }
  // Joined before the hold is let go, so that no tick still in flight takes it again after.
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
  ticker_ = std::jthread();

  std::lock_guard turn(applyMu_);
  bool wasHeld = false;
  bool wasArmed = false;
  {
    std::lock_guard lock(mu_);
    wasHeld = std::exchange(held_, false);
    wasArmed = std::exchange(lidArmed_, false);
  }
  if (wasHeld) release_();
  if (wasArmed && setLid_) (void)setLid_(false);
}

void Keeper::apply() {
  std::lock_guard turn(applyMu_);
  bool should = false;
  bool was = false;
  {
    std::lock_guard lock(mu_);
    // A stopped keeper takes nothing: a hold taken now would never be let go.
    if (!running_) return;
    bool ac = onAC_();
    should = policy_.Enabled && (ac || policy_.OnBatteryToo);
    was = std::exchange(held_, should);
  }
  if (should && !was) {
    acquire_();
  } else if (!should && was) {
    release_();
  }
  applyLid();
}

void Keeper::applyLid() {
  bool wanted = false;
  bool armed = false;
  {
    std::lock_guard lock(mu_);
    wanted = policy_.LidGuard && policy_.Enabled;
    armed = lidArmed_;
  }
  if (!setLid_) return;
  if (wanted && lidInstalled_) {
    bool installed = lidInstalled_();
    std::lock_guard lock(mu_);
    lidChecked_ = installed;
  }
  bool toBe = wanted && busyNow() > 0;
  if (toBe == armed) return;
  // On failure the switch stays as it was and is tried again at the next apply.
  if (setLid_(toBe)) {
    std::lock_guard lock(mu_);
    lidArmed_ = toBe;
  }
}

int64_t Keeper::busyNow() const {
  std::function<int64_t()> busy;
  {
    std::lock_guard lock(mu_);
    busy = busy_;
  }
  return busy ? busy() : 0;
}

base::Result<wake::Status> Keeper::Set(bool enabled, bool onBatteryToo, bool lidGuard) {
  base::Status saved;
  {
    std::lock_guard save(saveMu_);
    Policy p{enabled, onBatteryToo, lidGuard};
    {
      std::lock_guard lock(mu_);
      policy_ = p;
    }
    saved = savePolicy(path_, p);
  }
  apply();
  if (!saved) return base::fail(base::wrapf(saved.error(), "keep-awake policy not saved: {}"));
  return Status();
}

wake::Policy Keeper::policy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

wake::Status Keeper::Status() const {
  wake::Status s;
  std::function<int64_t()> busy;
  {
    std::lock_guard lock(mu_);
    static_cast<Policy&>(s) = policy_;
    s.Holding = held_;
    s.LidGuardInstalled = lidChecked_;
    s.LidGuardArmed = lidArmed_;
    busy = busy_;
  }
  if (unsupported_) {
    s.SupportNote = unsupported_();
    s.Supported = s.SupportNote.empty();
  }
  s.OnAC = onAC_();
  if (busy) s.Busy = busy();
  return s;
}

std::shared_ptr<Keeper> NewKeeper(std::string path, KeeperHooks hooks) {
  return std::make_shared<Keeper>(std::move(path), std::move(hooks));
}

}  // namespace runner::wake
