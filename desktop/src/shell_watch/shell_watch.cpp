#include "desktop/src/shell_watch/shell_watch.h"

namespace desktop::shell_watch {

std::vector<LiveShell> track_waiting_sessions(ShellWatch& watch,
                                              const std::vector<LiveShell>& sessions,
                                              std::chrono::steady_clock::time_point now,
                                              bool quiet) {
  ShellWatch next;
  next.reserve(sessions.size());
  std::vector<LiveShell> due;
  for (const auto& s : sessions) {
    WatchEntry prev;
    if (auto it = watch.find(s.sid); it != watch.end()) prev = it->second;
    bool cooled =
        !prev.notified_at ||
        (now > *prev.notified_at ? now - *prev.notified_at
                                 : std::chrono::steady_clock::duration::zero()) >= kRenotifyAfter;
    std::optional<std::chrono::steady_clock::time_point> notified = prev.notified_at;
    if (s.waiting && !quiet && !prev.was_waiting && cooled && !s.attached) {
      notified = now;
      due.push_back(s);
    }
    next.insert_or_assign(s.sid, WatchEntry{notified, s.waiting});
  }
  watch = std::move(next);
  return due;
}

std::string waiting_title(const LiveShell& s) {
  std::string kind = "A shell";
  if (s.cmd == "claude") kind = "Claude Code";
  if (s.cmd == "codex") kind = "Codex";
  if (s.cmd == "box") kind = "Box";
  return kind + " is waiting for you";
}

std::string waiting_body(const LiveShell& s) {
  std::string place = s.scope.empty() ? "" : " in " + s.scope;
  return "It stopped on a question" + place +
         ". Open it with the palette (Terminals), or ignore this \u2014 it keeps waiting.";
}

void notify_session_waiting(shell::Dialogs& dialogs, const LiveShell& session) {
  (void)dialogs.notify({waiting_title(session), waiting_body(session), "mox-pop"});
}

}  // namespace desktop::shell_watch
