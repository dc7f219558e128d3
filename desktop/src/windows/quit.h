#pragma once

// Quitting asks the IDE page first, which asks the person what to do with the running shells;
// closing the main window only hides it and, the first time, says so.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/app.h"

namespace desktop::windows {

inline constexpr std::chrono::milliseconds kQuitFirstWait{4000};
inline constexpr std::chrono::milliseconds kQuitWorkingWait{25000};
inline constexpr std::chrono::milliseconds kQuitCheckEvery{250};

// How the quit flow reads the time, waits and starts its waiting loop. The program uses the
// monotonic clock, real sleeps and a thread of the gate; tests run the loop themselves on a
// clock of their own.
struct QuitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::function<void()>)> start;
};

// The managed state of the quit question: at most one pending request.
class QuitGate {
 public:
  struct Pending {
    uint64_t seq = 0;
    std::chrono::steady_clock::time_point deadline;
  };

  explicit QuitGate(QuitClock clock = {});
  ~QuitGate();
  QuitGate(const QuitGate&) = delete;
  QuitGate& operator=(const QuitGate&) = delete;

  std::chrono::steady_clock::time_point now() const { return clock_.now(); }
  void sleep(std::chrono::milliseconds d) const { clock_.sleep(d); }
  void start(std::function<void()> fn) { clock_.start(std::move(fn)); }
  bool closing() const { return closing_.load(); }

  std::mutex mu;
  std::optional<Pending> pending;

 private:
  QuitClock clock_;
  std::atomic<bool> closing_{false};
  runner_link::RunnerThreads threads_;
};

// The gate of the application; registered with the defaults on first use.
QuitGate& quit_gate(shell::Process& process);

void request_quit(shell::App& app, std::string_view reason);
// The waiting loop of request `seq`.
void wait_for_quit_answer(shell::Process& process, QuitGate& gate, uint64_t seq);
void quit_answered(shell::Process& process, bool quit);
void quit_working(shell::Process& process);

// `hotkey`: the palette's registered shortcut, empty when none is.
std::string close_hint_text(std::optional<uint64_t> shells, std::string_view hotkey);
// Offered once per application-data folder, after the main window was hidden on a close.
void offer_close_hint(shell::App& app);
// "Vemora keeps running" with the live work of one health probe; any answer but "Got it" quits.
void close_hint_dialog(shell::App& app, const runner_link::RunnerHost& host,
                       const std::string& token, const std::string& hotkey);

}  // namespace desktop::windows
