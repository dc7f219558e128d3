#pragma once

// A counted stay-awake hold: any part of the runner takes one count around long work, and the
// machine is held awake while at least one count is taken.

#include <memory>
#include <mutex>

namespace base::proc {
class Process;
}

namespace runner::wake {

// Ready for use as made; safe to share between threads.
class Awake {
 public:
  Awake();
  ~Awake();
  Awake(const Awake&) = delete;
  Awake& operator=(const Awake&) = delete;

  // Adds one holder; the first one takes the platform hold (none on this build).
  void Acquire();
  // Takes one holder away, never below zero; when none is left the platform hold ends.
  void Release();

  int holders() const;

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  // The running platform hold: a background process whose life holds the machine awake.
  std::unique_ptr<base::proc::Process> cmd_;
};

}  // namespace runner::wake
