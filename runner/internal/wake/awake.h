#pragma once

// A counted stay-awake hold: any part of the runner takes one count around long work, and the
// machine is held awake while at least one count is taken.

#include <functional>
#include <mutex>

#include "base/error.h"
#include "base/fd.h"

namespace runner::wake {

// Takes the platform hold: the machine stays awake while the descriptor is open.
using HoldFn = std::function<base::Result<base::UniqueFd>()>;

// Ready for use as made; safe to share between threads.
class Awake {
 public:
  // Without `take` the hold only counts its holders.
  explicit Awake(HoldFn take = {});
  ~Awake();
  Awake(const Awake&) = delete;
  Awake& operator=(const Awake&) = delete;

  // Adds one holder; the first one takes the platform hold.
  void Acquire();
  // Takes one holder away, never below zero; when none is left the platform hold ends.
  void Release();

  int holders() const;
  // Whether the platform hold is taken now.
  bool platformHeld() const;

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  HoldFn take_;
  // The platform hold while one is taken.
  base::UniqueFd hold_;
};

}  // namespace runner::wake
