#include "desktop/src/runner_link/runner_adopt.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/fs.h"
#include "base/http/client.h"
#include "desktop/src/runner_link/runner_client.h"
#include "desktop/src/runner_link/runner_start.h"

namespace desktop::runner_link {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool fits(const std::string& build, const std::string& expected) {
  return build == "dev" || build == expected;
}

std::string named(std::string build) { return build.empty() ? std::string(kUnnamedBuild) : build; }

}  // namespace

ResidentVerdict adopt_runner(const RunnerHost& host, const std::string& token,
                             const fs::path& workspaces_dir, const std::string& expected) {
  auto health = get_runner_health(host, token, kHealthLimit);
  bool filed = is_runner_process(read_runner_pid_file(workspaces_dir));
  if (!health) {
    if (filed) return ResidentAdopt{};
    if (!other_runner_pids(list_processes(), ::getpid()).empty() && runner_port_taken(host)) {
      return ResidentAdopt{};
    }
    return ResidentNotFound{};
  }
  std::string build = health->build.value_or("");
  if (fits(build, expected)) return ResidentAdopt{};
  uint64_t work = std::max(health->busy.value_or(0), health->live_shells.value_or(0));
  if (work > 0) return ResidentOlderBusy{named(build), work};
  return ResidentOlderIdle{};
}

bool request_runner_upgrade(const RunnerHost& host, const std::string& token) {
  base::http::Client client(client_options(2500ms));
  base::http::ClientRequest req =
      bearer_request("POST", host.base_url() + "/runner/upgrade", token);
  auto r = client.send(base::Context::background(), req);
  return r && r->status == 202;
}

std::optional<std::string> wait_for_runner_build(const RunnerHost& host, const std::string& token,
                                                 const std::string& expected) {
  std::optional<std::string> last;
  for (int pass = 0; pass < 10; ++pass) {
    host.sleep(300ms);
    auto h = get_runner_health(host, token, kHealthLimit);
    if (!h) continue;
    std::string build = h->build.value_or("");
    if (fits(build, expected)) return std::nullopt;
    last = build;
  }
  if (!last) return std::nullopt;
  return named(*last);
}

namespace {

// Ended, or ended and not yet reaped by its parent.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  if (auto stat = base::fs::readFile("/proc/" + std::to_string(pid) + "/stat", 4096)) {
    size_t close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') {
      return true;
    }
  }
  return !is_runner_process(pid);
}

// SIGTERM, then up to 12 s for the runner's own orderly stop (which may take 10 s), then SIGKILL.
void end_runner_process(pid_t pid) {
  if (::kill(pid, SIGTERM) != 0) return;
  auto deadline = std::chrono::steady_clock::now() + 12s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (gone(pid)) return;
    std::this_thread::sleep_for(50ms);
  }
  if (!gone(pid)) ::kill(pid, SIGKILL);
}

}  // namespace

void stop_resident_runner(const RunnerHost& host, const fs::path& workspaces_dir,
                          const std::string& token) {
  fs::path pidFile = workspaces_dir.parent_path() / "runner.pid";
  std::optional<pid_t> resident;
  const char* foundBy = nullptr;
  if (auto p = read_runner_pid_file(workspaces_dir); p && is_runner_process(p)) {
    resident = p;
  }
  if (!resident) {
    auto h = get_runner_health(host, token, kHealthLimit);
    if (h && h->pid && *h->pid >= 2 && *h->pid <= 2147483647) {
      resident = static_cast<pid_t>(*h->pid);
      foundBy = "Health";
    }
  }
  std::error_code ec;
  if (!resident) {
    auto others = other_runner_pids(list_processes(), ::getpid());
    if (others.empty()) {
      fs::remove(pidFile, ec);
      return;
    }
    if (others.size() > 1) {
      runner_say("runner: several live fh-runner processes — refusing to guess which to stop");
      return;
    }
    resident = others.front();
    foundBy = "Scan";
  }
  if (foundBy != nullptr) {
    runner_say(std::string("runner: the resident was found by ") + foundBy +
               ", not by its pid file");
  }
  if (is_runner_process(resident)) end_runner_process(*resident);
  fs::remove(pidFile, ec);
}

base::json::Value stale_runner_payload(const std::string& build, const std::string& app_version,
                                       uint64_t busy) {
  base::json::Value v = base::json::Value::object();
  v["build"] = build;
  v["app"] = app_version;
  v["busy"] = busy;
  return v;
}

void announce_runner_stale(shell::Process& process, shell::Events& events,
                           base::json::Value payload) {
  process.runtime().after(6s, [&events, payload = std::move(payload)] {
    events.emit("runner://stale", shell::Json(payload));
  });
}

std::variant<SettledRunner, std::string> settle_runner_at_start(
    shell::Process& process, const base::Environment& settings, const RunnerHost& host,
    const std::string& token, const std::string& web_base, const fs::path& workspaces_dir,
    const std::string& version) {
  auto start = [&]() -> std::variant<SettledRunner, std::string> {
    auto child =
        start_runner(process, settings, host, token, workspaces_dir, web_base, std::nullopt, 0);
    if (!child) return child.error();
    return SettledRunner{std::move(*child), std::nullopt};
  };
  constexpr std::string_view kAdopting = "runner: adopting the live one on 7681";
  ResidentVerdict v = adopt_runner(host, token, workspaces_dir, version);
  if (std::holds_alternative<ResidentNotFound>(v)) return start();
  if (std::holds_alternative<ResidentAdopt>(v)) {
    runner_say(kAdopting);
    return SettledRunner{};
  }
  if (auto* busy = std::get_if<ResidentOlderBusy>(&v)) {
    runner_say("runner: resident " + busy->build + " is older than the app, busy with " +
               std::to_string(busy->work) + " piece(s) of work — adopting");
    runner_say(kAdopting);
    return SettledRunner{nullptr, stale_runner_payload(busy->build, version, busy->work)};
  }
  if (request_runner_upgrade(host, token)) {
    runner_say("runner: resident is from an older build — asked it to replace itself in place");
    auto stayed = wait_for_runner_build(host, token, version);
    if (!stayed) {
      runner_say(kAdopting);
      return SettledRunner{};
    }
    runner_say("runner: it stayed on " + *stayed +
               " — keeping it, work is worth more than the version");
    runner_say(kAdopting);
    return SettledRunner{nullptr, stale_runner_payload(*stayed, version, 0)};
  }
  runner_say(
      "runner: resident is from an older build, cannot replace itself and says it is idle — "
      "stopping it");
  stop_resident_runner(host, workspaces_dir, token);
  return start();
}

}  // namespace desktop::runner_link
