#pragma once

// The neutral side of keeping awake, for a keeper without the machine's controls (logind.h has
// them): mains power, no sleep and wake notices, no lid switch, nothing supported.

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace runner::wake {

// A lid-sleep switch that could not be turned; the error's text says why.
inline const base::ErrorKind kLidError{"lid sleep switch failed"};
base::Error LidError(std::string message);

inline constexpr std::string_view kNoLidSwitch = "this system has no lid sleep switch";

// Whether this build can hold the machine awake at all.
bool Supported();

// True while the machine runs on mains power. Without a way to tell, the machine counts as on
// mains power, so a policy that is on holds.
bool OnACPower();

// Calls onSleep when the system is about to sleep and onWake when it has woken, until the
// context ends. Without power notices it returns at once.
void WatchPower(const base::Context& ctx, const std::function<void()>& onSleep,
                const std::function<void()>& onWake);

// True when the permission that the lid-guard command grants is in place.
bool LidGuardInstalled();

// With true the machine no longer sleeps when its lid closes; with false lid sleep is back to
// normal. Fails with kLidError.
base::Status SetLidGuard(bool on);

}  // namespace runner::wake
