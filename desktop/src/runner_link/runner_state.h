#pragma once

// The desktop program's one view of its local runner: where it listens, the token it presents,
// the managed `RunnerState`, and the small probes the rest of the runner code is made of.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_set.h"
#include "desktop/src/palette/palette_item.h"
#include "desktop/src/shell/child.h"
#include "desktop/src/shell_watch/shell_watch.h"

namespace desktop::runner_link {

inline constexpr std::string_view kRunnerAddress = "127.0.0.1:7681";
inline constexpr std::string_view kRunnerProgram = "fh-runner";

// Time limits of the health probe: 1.2 s for every caller but the adopted-runner watch.
inline constexpr std::chrono::milliseconds kHealthLimit{1200};
inline constexpr std::chrono::milliseconds kWatchHealthLimit{4000};
// How long a replacement waits for a killed runner to be gone; it ends within moments.
inline constexpr std::chrono::milliseconds kRunnerEndLimit{5000};

using RunnerSleep = std::function<void(std::chrono::milliseconds)>;

// Where the runner listens and how the runner code waits. The program uses the defaults; tests
// place the runner on a port of their own and record the sleeps instead of waiting them out.
class RunnerHost {
 public:
  explicit RunnerHost(std::string address = std::string(kRunnerAddress), RunnerSleep sleep = {});

  // "127.0.0.1:7681": the port probe and the runner's TERMINAL_ADDR.
  const std::string& address() const { return address_; }
  // "http://127.0.0.1:7681": every request to the runner.
  std::string base_url() const { return "http://" + address_; }
  void sleep(std::chrono::milliseconds d) const;

 private:
  std::string address_;
  RunnerSleep sleep_;
};

// The members of the health answer the desktop program reads. Numbers count only as
// non-negative integers; anything else reads as absent.
struct RunnerHealth {
  std::optional<std::string> build;
  std::optional<uint64_t> pid;
  std::optional<uint64_t> busy;
  std::optional<uint64_t> live_shells;
};

// The health answer from a body: none unless it is a JSON object whose `ok` is the boolean true.
std::optional<RunnerHealth> parse_runner_health(std::string_view body);

// Runner threads that belong to the state; joined when it goes.
class RunnerThreads {
 public:
  RunnerThreads();
  // Joined before the set closes, so that a thread may still start another one meanwhile.
  ~RunnerThreads() { join(); }
  RunnerThreads(const RunnerThreads&) = delete;
  RunnerThreads& operator=(const RunnerThreads&) = delete;

  // Throws std::runtime_error with the system's text when no thread can be made.
  void start(std::function<void()> fn);
  // Waits for every thread, also for those started meanwhile by the ones it waits for.
  void join() { tasks_.joinAll(); }

 private:
  base::TaskSet tasks_;
};

using LiveShell = shell_watch::LiveShell;
using CompanionSession = LiveShell;

// One workspace of the runner as the companion poller keeps it; `recent` is its place among
// the recently active projects (0 = most recent).
struct CompanionWorkspace {
  std::optional<uint32_t> recent;
  std::string id;
  std::string branch;
  std::string path;
  bool dirty = false;

  bool operator==(const CompanionWorkspace&) const = default;
};

// One recent note of the user; `when` is a short date such as "Dec 14".
struct CompanionNote {
  std::string text;
  std::string when;

  bool operator==(const CompanionNote&) const = default;
};

// The managed state of the runner, made once by setup and shared by commands, threads and the
// tray. Locked fields each have a lock of their own; none is held across a call or a sleep.
class RunnerState {
 public:
  RunnerState(std::string token, std::string web_base, std::filesystem::path workspaces_dir,
              RunnerHost host = RunnerHost(), base::Environment settings = {});
  RunnerState(const RunnerState&) = delete;
  RunnerState& operator=(const RunnerState&) = delete;

  const std::string token;
  const std::string web_base;
  const std::filesystem::path workspaces_dir;
  const RunnerHost host;
  // The program's settings as its entry read them: the runner is started with them, and the
  // commands and threads that share this state read theirs here.
  const base::Environment settings;

  // The runner process this program started, with its input pipe.
  std::mutex child_mu;
  std::unique_ptr<shell::Child> child;

  // Held for the whole of a replacement (pairing, the adopted-runner watch, the restart loop),
  // so that they take turns and each sees the runner the one before left.
  std::mutex replace_mu;

  std::atomic<uint64_t> generation{0};

  std::mutex pair_code_mu;
  std::optional<std::string> pair_code;

  std::atomic<bool> runner_ready{false};
  std::atomic<uint32_t> restart_streak{0};

  // The companion poller's caches, read by the palette.
  std::mutex workspaces_mu;
  std::vector<CompanionWorkspace> workspaces;
  std::mutex sessions_mu;
  std::vector<LiveShell> sessions;
  std::mutex notes_mu;
  std::vector<CompanionNote> notes;

  std::mutex console_url_mu;
  std::string console_url;

  std::mutex palette_hotkey_mu;
  std::string palette_hotkey;

  // The clipboard history, at most kClipboardLimit entries.
  static constexpr uint32_t kClipboardLimit = 48;
  std::mutex clipboard_mu;
  std::deque<std::string> clipboard;

  // The palette's eight item sources, in their fixed order; set by setup before the state is
  // shared.
  std::vector<std::shared_ptr<const palette::PaletteSource>> palette_sources;

  // The parent of `workspaces_dir`: the application-data folder.
  std::filesystem::path app_data_dir() const { return workspaces_dir.parent_path(); }
  std::filesystem::path pid_file() const { return app_data_dir() / "runner.pid"; }

  // Moves a new child in; a previous one still running is ended first, so that at most one
  // runner of this program lives.
  void put_child(std::unique_ptr<shell::Child> c);
  std::unique_ptr<shell::Child> take_child();

  RunnerThreads threads;
};

// One line of the runner code's own messages on standard error, written at once.
void runner_say(std::string_view line);

// The kept token when the file holds a fitting one, else a fresh one written to the file.
base::Result<std::string> load_or_create_runner_token(const std::filesystem::path& file);

std::optional<RunnerHealth> get_runner_health(const RunnerHost& host, const std::string& token,
                                              std::chrono::milliseconds limit);

// True when a TCP connection to the runner's address is accepted within 200 ms.
bool runner_port_taken(const RunnerHost& host);

// ~/.vemora/node.json by HOME; none when HOME is unset.
std::optional<std::filesystem::path> node_file_path(const base::Environment& settings);

std::optional<pid_t> parse_runner_pid(std::string_view text);

struct ProcessRecord {
  pid_t pid = 0;
  std::string executable;
};

std::optional<std::string> process_executable(pid_t pid);
bool is_runner_process(std::optional<pid_t> pid);
std::vector<ProcessRecord> list_processes();
std::vector<pid_t> other_runner_pids(const std::vector<ProcessRecord>& processes, pid_t own);
bool runner_alive(const RunnerHost& host, const std::filesystem::path& workspaces_dir);
std::optional<uint64_t> live_work(const std::optional<RunnerHealth>& health);

// live_work of a fresh health probe of the runner.
std::optional<uint64_t> count_live_shells(const RunnerState& state);

// The pid named by runner.pid in the parent of `workspaces_dir`, if it parses.
std::optional<pid_t> read_runner_pid_file(const std::filesystem::path& workspaces_dir);

}  // namespace desktop::runner_link
