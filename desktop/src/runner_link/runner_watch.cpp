#include "desktop/src/runner_link/runner_watch.h"

#include <signal.h>

#include "desktop/src/log/desktop_log.h"
#include "desktop/src/runner_link/runner_adopt.h"
#include "desktop/src/runner_link/runner_start.h"

namespace desktop::runner_link {

using namespace std::chrono_literals;

namespace {

// 2 s doubled per start in a row that died, at most 60 s.
std::chrono::milliseconds backoff(uint32_t streak) {
  if (streak >= 5) return 60s;
  return std::chrono::milliseconds(2000u << streak);
}

bool current(const std::shared_ptr<RunnerState>& state, uint64_t generation) {
  return state && state->generation.load() == generation;
}

void watch_adopted_runner(shell::Process& process, std::shared_ptr<RunnerState> state,
                          uint64_t generation) {
  uint32_t misses = 0;
  bool silent = false;
  for (;;) {
    state->host.sleep(2s);
    if (!process.states().tryState<RunnerState>() || !current(state, generation)) return;
    if (get_runner_health(state->host, state->token, kWatchHealthLimit)) {
      misses = 0;
      silent = false;
      continue;
    }
    bool alive = runner_alive(state->host, state->workspaces_dir);
    ++misses;
    if (alive) {
      state->runner_ready.store(false);
      if (!silent) {
        runner_say(
            "runner: the resident is alive but silent — waiting, not killing (its shells hold "
            "live work)");
      }
      silent = true;
      continue;
    }
    if (misses < 5) continue;
    std::lock_guard turn(state->replace_mu);
    // Another replacement came first: the runner it left is watched by its own thread.
    if (!current(state, generation)) return;
    state->runner_ready.store(false);
    runner_say("adopted runner is gone; starting our own");
    auto replaced = replace_runner_in_turn(process, *state);
    if (replaced) return;
    runner_say("runner restart failed: " + replaced.error());
    generation = state->generation.load();
  }
}

void restart_runner_after_exit(shell::Process& process, std::shared_ptr<RunnerState> state,
                               uint64_t generation) {
  for (;;) {
    if (!process.states().tryState<RunnerState>() || !current(state, generation)) return;
    state->runner_ready.store(false);
    uint32_t streak = state->restart_streak.load();
    state->host.sleep(backoff(streak));
    std::lock_guard turn(state->replace_mu);
    if (!process.states().tryState<RunnerState>() || !current(state, generation)) return;
    if (runner_port_taken(state->host)) {
      state->take_child();
      runner_say(
          "runner: 7681 is held by a live runner — adopting it instead of starting a second one");
      spawn_adopted_runner_watch(process, state, generation);
      return;
    }
    if (streak > 7) {
      runner_say("runner: " + std::to_string(streak) +
                 " starts in a row died with the port free — not starting more; tray → Restart "
                 "runner");
      return;
    }
    state->restart_streak.fetch_add(1);
    runner_say("runner died unexpectedly; restarting");
    auto replaced = replace_runner_in_turn(process, *state);
    if (replaced) return;
    runner_say("runner restart failed: " + replaced.error());
    generation = state->generation.load();
  }
}

// Ends the held child at once, or else the resident; true when there was a child.
bool end_own_or_resident(RunnerState& state) {
  std::unique_ptr<shell::Child> child;
  {
    std::lock_guard lock(state.child_mu);
    child = std::move(state.child);
    if (child) (void)child->kill(SIGKILL);
  }
  if (child) {
    // A kill only starts the end: until the old runner has gone it still holds the port, and a
    // runner started meanwhile could not bind it and would die with the pairing code it was given.
    (void)child->waitExited(kRunnerEndLimit);
    return true;
  }
  stop_resident_runner(state.host, state.workspaces_dir, state.token);
  return false;
}

}  // namespace

void spawn_adopted_runner_watch(shell::Process& process, std::shared_ptr<RunnerState> state,
                                uint64_t generation) {
  state->threads.start(
      [&process, state, generation] { watch_adopted_runner(process, state, generation); });
}

void spawn_runner_restart(shell::Process& process, uint64_t generation) {
  auto state = process.states().tryState<RunnerState>();
  if (!state) return;
  state->threads.start(
      [&process, state, generation] { restart_runner_after_exit(process, state, generation); });
}

std::expected<void, std::string> replace_runner(shell::Process& process, RunnerState& state) {
  std::lock_guard turn(state.replace_mu);
  return replace_runner_in_turn(process, state);
}

std::expected<void, std::string> replace_runner_in_turn(shell::Process& process,
                                                        RunnerState& state) {
  if (request_runner_upgrade(state.host, state.token)) {
    log::append_desktop_log(process,
                            "runner: asked it to replace itself in place — shells keep running");
    state.runner_ready.store(false);
    return {};
  }
  uint64_t next = state.generation.fetch_add(1) + 1;
  end_own_or_resident(state);
  state.runner_ready.store(false);
  std::optional<std::string> code;
  {
    std::lock_guard lock(state.pair_code_mu);
    code = std::move(state.pair_code);
    state.pair_code.reset();
  }
  auto child = start_runner(process, state.settings, state.host, state.token, state.workspaces_dir,
                            state.web_base, code, next);
  if (!child) return std::unexpected(child.error());
  state.put_child(std::move(*child));
  return {};
}

void stop_runner(RunnerState& state) {
  std::lock_guard turn(state.replace_mu);
  state.generation.fetch_add(1);
  end_own_or_resident(state);
  state.runner_ready.store(false);
}

void release_runner_on_exit(RunnerState& state) {
  state.generation.fetch_add(1);
  state.take_child();
}

}  // namespace desktop::runner_link
