#pragma once

// A runner that already listens when the program starts: judged by the build it reports, then
// adopted, asked to replace itself, or stopped and replaced.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/app_events.h"
#include "desktop/src/shell/app_process.h"

namespace desktop::runner_link {

// The build named in messages when the runner reports none.
inline constexpr std::string_view kUnnamedBuild = "before 0.7.49";

struct ResidentNotFound {
  bool operator==(const ResidentNotFound&) const = default;
};
struct ResidentAdopt {
  bool operator==(const ResidentAdopt&) const = default;
};
struct ResidentOlderIdle {
  bool operator==(const ResidentOlderIdle&) const = default;
};
struct ResidentOlderBusy {
  std::string build;
  uint64_t work = 0;
  bool operator==(const ResidentOlderBusy&) const = default;
};
using ResidentVerdict =
    std::variant<ResidentNotFound, ResidentAdopt, ResidentOlderIdle, ResidentOlderBusy>;

ResidentVerdict adopt_runner(const RunnerHost& host, const std::string& token,
                             const std::filesystem::path& workspaces_dir,
                             const std::string& expected);

// True when the runner answered POST /runner/upgrade with 202.
bool request_runner_upgrade(const RunnerHost& host, const std::string& token);

// None when the resident now reports the expected build (or "dev") or never answered; else the
// build it still reports.
std::optional<std::string> wait_for_runner_build(const RunnerHost& host, const std::string& token,
                                                 const std::string& expected);

// Ends the runner this program did not start and removes its pid file: SIGTERM, up to 12 s for
// its orderly stop, then SIGKILL. Blocks; never on the windowing thread.
void stop_resident_runner(const RunnerHost& host, const std::filesystem::path& workspaces_dir,
                          const std::string& token);

base::json::Value stale_runner_payload(const std::string& build, const std::string& app_version,
                                       uint64_t busy);

// Sends "runner://stale" to every page 6 s from now.
void announce_runner_stale(shell::Process& process, shell::Events& events,
                           base::json::Value payload);

// What setup does with the runner: the started child, or none when a resident was adopted;
// `stale` receives the notice's payload when a resident of another build was kept. A start
// failure is its error text.
struct SettledRunner {
  std::unique_ptr<shell::Child> child;
  std::optional<base::json::Value> stale;
};
std::variant<SettledRunner, std::string> settle_runner_at_start(
    shell::Process& process, const base::Environment& settings, const RunnerHost& host,
    const std::string& token, const std::string& web_base,
    const std::filesystem::path& workspaces_dir, const std::string& version);

}  // namespace desktop::runner_link
