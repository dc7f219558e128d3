#pragma once

// The keep-awake keeper: follows the user's policy, holding the machine awake (on mains power, or
// also on battery) and, while the runner is busy, arming the lid guard so that a closed lid does
// not put the machine to sleep.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runner/internal/wake/awake.h"
#include "runner/internal/wake/power.h"

namespace runner::wake {

inline constexpr base::Duration kTick = std::chrono::seconds(30);

// The user's switches, kept in the policy file.
struct Policy {
  bool Enabled = false;
  bool OnBatteryToo = false;
  bool LidGuard = false;

  bool operator==(const Policy&) const = default;
  // All three members, also when false.
  base::json::Value toJSON() const;
};

// A policy from JSON: an object (or null) whose members "enabled", "onBatteryToo" and "lidGuard"
// are booleans where present; missing or null members are false, other members are ignored.
base::Result<Policy> decodePolicy(const base::json::Value& v);

// What the keeper reports.
struct Status : Policy {
  bool Holding = false;
  bool OnAC = false;
  bool Supported = false;
  bool LidGuardInstalled = false;
  bool LidGuardArmed = false;
  std::string LidGuardCommand;
  int64_t Busy = 0;
  std::string LidNote;
  // Why the machine cannot be held awake, when it cannot and the reason is known.
  std::string SupportNote;

  // The policy's members at the top level; lidGuardCommand, lidNote and supportNote left out
  // when empty.
  base::json::Value toJSON() const;
};

// "awake.json" in the folder ".vemora" of `home`, given by the caller; empty when `home` is.
std::string DefaultPolicyPath(std::string_view home);

// The policy the file holds; all off when the path is empty or the file is missing, unreadable
// or malformed.
Policy loadPolicy(const std::string& path);
// Writes the policy in place as compact JSON (mode 0600, folder 0700). Nothing with an empty
// path.
base::Status savePolicy(const std::string& path, const Policy& policy);

// The platform operations and tick period a keeper runs with; tests put stand-ins here.
struct KeeperHooks {
  base::Duration tick = kTick;
  std::function<bool()> onAC = OnACPower;
  // Both empty: a count of the keeper's own hold.
  std::function<void()> acquire{};
  std::function<void()> release{};
  // Empty: the lid guard is left alone.
  std::function<base::Status(bool)> setLid = SetLidGuard;
  std::function<bool()> lidInstalled = LidGuardInstalled;
  // The platform hold of the keeper's own Awake; empty: it only counts.
  HoldFn hold{};
  // Empty when the machine can be held awake, else why not; unset: it cannot, for no known
  // reason.
  std::function<std::string()> unsupported{};
};

class Keeper {
 public:
  // Reads the policy from `path` once; nothing is held or switched until Start.
  explicit Keeper(std::string path, KeeperHooks hooks = {});
  // Stops the keeper.
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // The busy figure that arms the lid guard; the same keeper, so that calls chain.
  Keeper& WithBusy(std::function<int64_t()> busy);

  // Applies the policy at once and then every tick, on a thread of the keeper's own. A second
  // Start does nothing.
  void Start();
  // Ends the tick thread, lets the hold go and switches the lid guard back. A second Stop does
  // nothing; Start after Stop starts afresh.
  void Stop();

  // Replaces the policy, saves it and applies it at once. A policy that could not be saved is in
  // force all the same, until the runner ends; the error says it was not saved.
  base::Result<wake::Status> Set(bool enabled, bool onBatteryToo, bool lidGuard);
  wake::Status Status() const;
  // The policy alone: unlike Status, it asks the machine nothing.
  wake::Policy policy() const;

  const std::string& path() const { return path_; }

 private:
  void apply();
  void applyLid();
  int64_t busyNow() const;
  void tickLoop(std::stop_token stop);

  mutable std::mutex mu_;
  Awake awake_;
  Policy policy_;
  bool held_ = false;
  std::string path_;
  bool running_ = false;
  std::function<bool()> onAC_;
  std::function<void()> acquire_;
  std::function<void()> release_;
  std::function<int64_t()> busy_;
  std::function<base::Status(bool)> setLid_;
  std::function<bool()> lidInstalled_;
  std::function<std::string()> unsupported_;
  bool lidArmed_ = false;
  bool lidChecked_ = false;
  base::Duration tick_;

  // Start and Stop one at a time; the tick thread is only touched under it.
  std::mutex lifeMu_;
  std::jthread ticker_;
  // One policy change (and its apply) at a time, so that hold, release and lid switch calls
  // happen in the order of the state changes they follow; never held together with lifeMu_ by
  // the tick thread.
  std::mutex applyMu_;
  // Keeps the file's content in step with the last Set.
  std::mutex saveMu_;
};

std::shared_ptr<Keeper> NewKeeper(std::string path, KeeperHooks hooks = {});

}  // namespace runner::wake
