#pragma once

// The companion poller: one thread that every 4 s reads the runner's workspaces and live
// sessions into `RunnerState`'s caches, every eighth cycle also the projects of recent agent
// sessions and the user's recent notes from the hosted service, and drives the shell watch.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/app_dialogs.h"
#include "desktop/src/shell/app_process.h"
#include "desktop/src/shell_watch/shell_watch.h"

namespace desktop::companion {

inline constexpr std::chrono::seconds kPollPause{4};

std::optional<runner_link::CompanionWorkspace> read_workspace(const base::json::Value& v);
std::optional<runner_link::CompanionSession> read_session(const base::json::Value& v);
std::optional<runner_link::CompanionNote> read_note(const base::json::Value& v);
// "Dec 14" for milliseconds since 1970 (UTC, no year).
std::string short_note_date(int64_t millis);

std::optional<size_t> recent_project_index(std::string_view path,
                                           const std::vector<std::string>& recent);
// Gives the workspaces that match a recent project their place, ordered by the project's
// position (list order between equals); the list keeps its order.
void place_recent_workspaces(std::vector<runner_link::CompanionWorkspace>& workspaces,
                             const std::vector<std::string>& recent);

std::optional<std::vector<runner_link::CompanionWorkspace>> fetch_workspaces(
    const runner_link::RunnerHost& host, const std::string& token);
std::optional<std::vector<runner_link::CompanionSession>> fetch_live_sessions(
    const runner_link::RunnerHost& host, const std::string& token);
std::optional<std::vector<std::string>> fetch_recent_projects(const runner_link::RunnerHost& host,
                                                              const std::string& token);
std::optional<std::vector<runner_link::CompanionNote>> fetch_recent_notes(
    const base::Environment& settings, std::string_view webBase);

// What the poller thread keeps between cycles.
class CompanionPoller {
 public:
  // One cycle, without the pause after it.
  void cycle(shell::Dialogs& dialogs, runner_link::RunnerState& state);

  uint32_t cycles() const { return cycle_; }
  const std::vector<std::string>& recent_projects() const { return recent_; }

 private:
  uint32_t cycle_ = 0;
  std::vector<std::string> recent_;
  shell_watch::ShellWatch watch_;
  bool firstPoll_ = true;
};

// Waits between cycles; false ends the poller.
using PollPause = std::function<bool(std::chrono::milliseconds)>;

// Cycles until `pause` answers false.
void poll_companion(shell::Dialogs& dialogs, runner_link::RunnerState& state,
                    const PollPause& pause);

// The poller thread of the program, managed by the app; it ends when the app lets go of it.
class CompanionPollerThread {
 public:
  CompanionPollerThread(shell::Dialogs& dialogs, std::shared_ptr<runner_link::RunnerState> state);
  ~CompanionPollerThread();
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

void spawn_companion_poller(shell::Process& process, shell::Dialogs& dialogs,
                            std::shared_ptr<runner_link::RunnerState> state);

}  // namespace desktop::companion
