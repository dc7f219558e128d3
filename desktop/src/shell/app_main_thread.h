#pragma once

#include <functional>

namespace desktop::shell {

// The thread that owns windows, web views, menus, tray and dialogs. Each part of the shell whose
// work runs there reaches it, so a module that hands such work over needs only that part.
//
// Threads: every method of the shell may be called from any thread. Window, menu, tray and dialog
// work runs on the main thread; called elsewhere, a method that answers waits for the main thread,
// and one that only acts (show, hide, focus, emit) posts the work and returns.
class MainThread {
 public:
  virtual ~MainThread() = default;

  virtual void post(std::function<void()> fn) = 0;
  virtual bool onMainThread() const = 0;
};

}  // namespace desktop::shell
