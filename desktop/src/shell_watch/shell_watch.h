#pragma once

// Tells the person once when a terminal session of the runner stops on a question: the runner
// flags sessions that wait, the watch picks the ones to announce from poll to poll.

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/src/shell/app_dialogs.h"

namespace desktop::shell_watch {

// One live terminal session as the companion poller reads it from the runner's `/stats`.
struct LiveShell {
  std::string sid;
  std::string scope;
  std::string cmd = "shell";
  bool busy = false;
  bool waiting = false;
  bool attached = false;

  bool operator==(const LiveShell&) const = default;
};

struct WatchEntry {
  std::optional<std::chrono::steady_clock::time_point> notified_at;
  bool was_waiting = false;
};

using ShellWatch = std::unordered_map<std::string, WatchEntry>;

inline constexpr std::chrono::seconds kRenotifyAfter{600};

// Rewrites `watch` to hold exactly `sessions` and answers, in list order, the sessions that
// began to wait since the last call, are not attached and were not announced in the last 600 s.
// `quiet` (the first successful read) announces nothing.
std::vector<LiveShell> track_waiting_sessions(ShellWatch& watch,
                                              const std::vector<LiveShell>& sessions,
                                              std::chrono::steady_clock::time_point now,
                                              bool quiet);

std::string waiting_title(const LiveShell& session);
std::string waiting_body(const LiveShell& session);
// Shows the notification; a refusal is dropped.
void notify_session_waiting(shell::Dialogs& dialogs, const LiveShell& session);

}  // namespace desktop::shell_watch
