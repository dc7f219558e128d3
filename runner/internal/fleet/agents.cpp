#include "runner/internal/fleet/agents.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "base/json.h"
#include "base/lookpath.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/runnerenv/runnerenv.h"
#include "runner/internal/toolpath/toolpath.h"

namespace runner::fleet {
namespace {

using namespace std::chrono_literals;

constexpr auto kVersionLimit = 1200ms;
constexpr auto kStatusLimit = 1600ms;
constexpr auto kModelsLimit = 2500ms;
constexpr auto kSnapshotWindow = 45s;
constexpr auto kFreshWindow = 2s;

// Runs a detector's command. The tools get the cleaned environment: the runner's token must not
// reach them or anything they load.
base::proc::Outcome runTool(const base::Context& ctx, const std::string& path,
                            std::vector<std::string> args, base::Duration limit, bool keepOutput) {
  base::proc::Command cmd;
  cmd.argv.push_back(base::trim(path));
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.env = runnerenv::Environ();
  cmd.combineOutput = true;
  cmd.stdoutMode = keepOutput ? base::proc::Output::kCapture : base::proc::Output::kDiscard;
  cmd.timeout = limit;
  return base::proc::run(ctx, std::move(cmd));
}

}  // namespace

std::string ResolveAgentBin(std::string_view value, const std::vector<std::string>& candidates,
                            const std::string& home) {
  std::string v = base::trim(value);
  if (!v.empty()) return v;
  if (std::string found = toolpath::Find(candidates, home); !found.empty()) return found;
  return candidates.empty() ? "" : candidates.front();
}

AgentCapability detectInstalled(std::string_view path) {
  AgentCapability c;
  std::string p = base::trim(path);
  c.installed = !p.empty() && base::lookPath(p).has_value();
  return c;
}

std::string detectVersion(const base::Context& ctx, const std::string& path,
                          const std::vector<std::string>& args) {
  auto out = runTool(ctx, path, args, kVersionLimit, true);
  if (!out.ok()) return "";
  return base::trim(out.stdoutText);
}

AgentCapability detectClaude(const base::Context& ctx, const std::string& path) {
  AgentCapability c = detectInstalled(path);
  if (!c.installed) return c;
  c.runtime = "claude-code";
  c.loginSupported = c.logoutSupported = true;
  c.version = detectVersion(ctx, path, {"--version"});
  auto out = runTool(ctx, path, {"auth", "status", "--json"}, kStatusLimit, true);
  if (!out.ok()) return c;
  // Anything beside the one object, a warning on the error stream included, reads as signed out.
  auto v = base::json::parse(out.stdoutText);
  if (!v || !v->is_object()) return c;
  base::json::Reader r(*v);
  bool loggedIn = r.boolean("loggedIn");
  std::string method = r.str("authMethod");
  std::string plan = r.str("subscriptionType");
  if (!r.ok() || !loggedIn) return c;
  c.authenticated = true;
  c.authMethod = base::trim(method);
  if (!plan.empty()) {
    plan[0] = base::toUpperASCII(plan[0]);
    c.note = "Claude " + plan + " subscription";
  }
  return c;
}

AgentCapability detectCodex(const base::Context& ctx, const std::string& path) {
  AgentCapability c = detectInstalled(path);
  if (!c.installed) return c;
  c.runtime = "codex-cli";
  c.loginSupported = c.logoutSupported = true;
  c.version = detectVersion(ctx, path, {"--version"});
  auto out = runTool(ctx, path, {"login", "status"}, kStatusLimit, true);
  if (!out.ok()) return c;
  c.authenticated = true;
  std::string text = base::lowerASCII(out.stdoutText);
  if (text.find("chatgpt") != std::string::npos) {
    c.authMethod = "chatgpt";
  } else if (text.find("api key") != std::string::npos) {
    c.authMethod = "api_key";
  } else if (text.find("access token") != std::string::npos) {
    c.authMethod = "access_token";
  } else {
    c.authMethod = "authenticated";
  }
  return c;
}

AgentCapability detectGoogle(const base::Context& ctx, const std::string& googleAI,
                             const std::string& gemini) {
  AgentCapability c = detectInstalled(googleAI);
  if (c.installed) {
    c.runtime = "antigravity-cli";
    c.loginSupported = true;
    c.note = "Google AI subscriptions use Antigravity CLI";
    c.version = detectVersion(ctx, googleAI, {"--version"});
    if (runTool(ctx, googleAI, {"models"}, kModelsLimit, false).ok()) {
      c.authenticated = true;
      c.authMethod = "google_ai";
    }
    return c;
  }
  c = detectInstalled(gemini);
  if (!c.installed) return c;
  c.runtime = "gemini-cli";
  c.note =
      "Gemini CLI fallback is for Standard, Enterprise or API authentication; consumer plans "
      "require Antigravity CLI";
  c.version = detectVersion(ctx, gemini, {"--version"});
  return c;
}

AgentCapability detectGrok(const base::Context& ctx, const std::string& path) {
  AgentCapability c = detectInstalled(path);
  if (!c.installed) return c;
  c.runtime = "grok-cli";
  c.loginSupported = c.logoutSupported = true;
  c.version = detectVersion(ctx, path, {"--version"});
  if (runTool(ctx, path, {"models"}, kModelsLimit, false).ok()) {
    c.authenticated = true;
    c.authMethod = "xai";
  }
  return c;
}

AgentMap probeAgents(const base::Context& ctx, const AgentBinaries& bins) {
  AgentCapability claude, codex, google, grok;
  {
    // A detector reports no errors; a throw would be a programming error, and a thread must not
    // die of it.
    auto guarded = [](auto fn) {
      return [fn] {
        try {
          fn();
        } catch (const std::exception& e) {
          fmt::print(stderr, "agent probe: {}\n", e.what());
        } catch (...) {
          fmt::print(stderr, "agent probe: unknown exception\n");
        }
      };
    };
    std::jthread a(guarded([&] { claude = detectClaude(ctx, bins.Claude); }));
    std::jthread b(guarded([&] { codex = detectCodex(ctx, bins.Codex); }));
    std::jthread c(guarded([&] { google = detectGoogle(ctx, bins.GoogleAI, bins.Gemini); }));
    std::jthread d(guarded([&] { grok = detectGrok(ctx, bins.Grok); }));
  }
  return {{"claude", claude}, {"codex", codex}, {"gemini", google}, {"grok", grok}};
}

// ---- the cache ----

AgentCache::AgentCache(ProbeFunc probe, SysClock now)
    : probe_(probe ? std::move(probe) : ProbeFunc(probeAgents)),
      now_(now ? std::move(now) : SysClock([] { return std::chrono::system_clock::now(); })) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  life_ = ctx;
  end_ = cancel;
}

AgentCache::~AgentCache() { close(); }

void AgentCache::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  end_();
  if (worker_.joinable()) worker_.join();
}

bool AgentCache::probing() const {
  std::lock_guard lock(mu_);
  return running_;
}

void AgentCache::startRefreshLocked(const AgentBinaries& bins) {
  if (running_ || closed_) return;
  // The previous probe is past its last use of the lock, so this join is short.
  if (worker_.joinable()) worker_.join();
  running_ = true;
  auto [sig, close] = base::withCancel(base::Context::background());
  done_ = std::make_shared<std::pair<base::Context, base::CancelFunc>>(sig, close);
  uint64_t gen = generation_;
  worker_ = std::jthread([this, bins, gen, done = done_] {
    AgentMap m;
    try {
      m = probe_(life_, bins);
    } catch (const std::exception& e) {
      // Not reachable through the detectors; an empty map keeps the cache consistent.
      fmt::print(stderr, "agent probe: {}\n", e.what());
    } catch (...) {
      fmt::print(stderr, "agent probe: unknown exception\n");
    }
    {
      std::lock_guard lock(mu_);
      map_ = std::move(m);
      storedBins_ = bins;
      stored_ = true;
      running_ = false;
      done_.reset();
      probedAt_ = gen == generation_ ? now_() : base::SysTime{};
    }
    done->second();
  });
}

bool AgentCache::validLocked(const AgentBinaries& bins) const {
  return stored_ && storedBins_ == bins;
}

bool AgentCache::staleLocked(std::chrono::nanoseconds window) const {
  return probedAt_ == base::SysTime{} || now_() - probedAt_ >= window;
}

void AgentCache::warm(const AgentBinaries& bins) {
  std::lock_guard lock(mu_);
  startRefreshLocked(bins);
}

std::pair<AgentMap, base::SysTime> AgentCache::snapshot(const AgentBinaries& bins) {
  std::lock_guard lock(mu_);
  bool valid = validLocked(bins);
  if (!valid || staleLocked(kSnapshotWindow)) startRefreshLocked(bins);
  if (!valid) return {AgentMap{}, base::SysTime{}};
  return {map_, probedAt_};
}

AgentMap AgentCache::fresh(const base::Context& ctx, const AgentBinaries& bins) {
  {
    std::lock_guard lock(mu_);
    if (!validLocked(bins) || staleLocked(kFreshWindow)) startRefreshLocked(bins);
  }
  awaitProbe(ctx);
  std::lock_guard lock(mu_);
  return stored_ ? map_ : AgentMap{};
}

void AgentCache::awaitProbe(const base::Context& ctx) {
  std::shared_ptr<std::pair<base::Context, base::CancelFunc>> done;
  {
    std::lock_guard lock(mu_);
    done = done_;
  }
  if (!done) return;
  auto [wait, stop] = base::withCancel(ctx);
  auto reg = done->first.onCancel(stop);
  wait.wait();
  stop();
}

void AgentCache::forget() {
  std::lock_guard lock(mu_);
  generation_++;
  probedAt_ = base::SysTime{};
  if (stored_) startRefreshLocked(storedBins_);
}

base::json::Value AgentCapability::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["installed"] = installed;
  base::json::omitEmpty(v, "authenticated", authenticated);
  base::json::omitEmpty(v, "authMethod", authMethod);
  base::json::omitEmpty(v, "version", version);
  base::json::omitEmpty(v, "runtime", runtime);
  base::json::omitEmpty(v, "loginSupported", loginSupported);
  base::json::omitEmpty(v, "logoutSupported", logoutSupported);
  base::json::omitEmpty(v, "note", note);
  return v;
}

}  // namespace runner::fleet
