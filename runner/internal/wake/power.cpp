#include "runner/internal/wake/power.h"

namespace runner::wake {

base::Error LidError(std::string message) { return base::Error(kLidError, std::move(message)); }

bool Supported() { return false; }

bool OnACPower() { return true; }

void WatchPower(const base::Context&, const std::function<void()>&, const std::function<void()>&) {}

bool LidGuardInstalled() { return false; }

base::Status SetLidGuard(bool) { return base::fail(LidError(std::string(kNoLidSwitch))); }

}  // namespace runner::wake
