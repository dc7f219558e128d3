#include "runner/internal/runnerenv/runnerenv.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <set>
#include <string_view>

extern char** environ;

namespace runner::runnerenv {
namespace {

// Credentials the runner holds for itself (the pairing code, its own model key and the cloud
// lane's key among them); no child it starts may inherit them. ANTHROPIC_API_KEY is the user's
// own and stays: the agent tools read it.
// Also what a make that started the runner hands its sub-makes (job server, level, flags): the
// runner's children are not recipes of that make, and a `make` among them would otherwise print
// "Entering directory" lines into its output or reach for the parent's job server.
constexpr std::array<std::string_view, 14> kStripped = {
    "TERMINAL_TOKEN",
    "VEMORA_M2M_TOKEN",
    "LINEAR_API_KEY",
    "ORCHESTRATOR_TOKEN",
    "RECALL_CLOUD_TOKEN",
    "KORVEL_HOST_PG_PASSWORD",
    "VEMORA_ASKPASS_NONCE",
    "VEMORA_PAIR_CODE",
    "VEMORA_LLM_KEY",
    "CLOUD_LLM_API_KEY",
    "MAKEFLAGS",
    "MFLAGS",
    "MAKELEVEL",
    "MAKEOVERRIDES",
};

std::mutex withheldMu;
std::set<std::string, std::less<>>& withheldNames() {
  static std::set<std::string, std::less<>> names;
  return names;
}

bool stripped(std::string_view entry) {
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  auto name = entry.substr(0, eq);
  for (auto s : kStripped) {
    if (name == s) return true;
  }
  std::lock_guard l(withheldMu);
  return withheldNames().contains(name);
}

}  // namespace

void Withhold(const std::vector<std::string>& names) {
  std::lock_guard l(withheldMu);
  for (const auto& n : names) {
    if (!n.empty()) withheldNames().insert(n);
  }
}

std::vector<std::string> Strip(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& e : env) {
    if (!stripped(e)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) env.emplace_back(*p);
  return Strip(env);
}

std::vector<std::string> gitArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-c", "core.fsmonitor=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

size_t gitVerbAt(const std::vector<std::string>& args) {
  static constexpr std::string_view kWithValue[] = {
      "-c",          "-C",           "--git-dir",   "--work-tree",
      "--namespace", "--config-env", "--list-cmds", "--super-prefix"};
  size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) {
    bool takesValue =
        std::find(std::begin(kWithValue), std::end(kWithValue), args[i]) != std::end(kWithValue);
    i += takesValue ? 2 : 1;
  }
  return std::min(i, args.size());
}

std::vector<std::string> gitReadArgv(const std::vector<std::string>& args,
                                     const std::vector<std::string>& filterDrivers) {
  std::vector<std::string> argv = gitArgv({
      "--no-optional-locks",
      "--no-pager",
      "-c",
      "core.hooksPath=/dev/null",
      "-c",
      "diff.autoRefreshIndex=false",
      "-c",
      "log.showSignature=false",
      "-c",
      "credential.helper=",
      "-c",
      "protocol.allow=never",
  });
  for (const auto& name : filterDrivers) {
    for (const char* key : {".clean=", ".smudge=", ".process="}) {
      argv.insert(argv.end(), {"-c", "filter." + name + key});
    }
    argv.insert(argv.end(), {"-c", "filter." + name + ".required=false"});
  }
  size_t verb = gitVerbAt(args);
  argv.insert(argv.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(verb));
  if (verb == args.size()) return argv;
  const std::string& v = args[verb];
  argv.push_back(v);
  // Empty driver values are no way out here: git would start the empty command and fail.
  if (v == "diff" || v == "log" || v == "show" || v == "whatchanged") {
    argv.insert(argv.end(), {"--no-ext-diff", "--no-textconv"});
  } else if (v == "blame" || v == "annotate" || v == "grep") {
    argv.push_back("--no-textconv");
  }
  argv.insert(argv.end(), args.begin() + static_cast<std::ptrdiff_t>(verb) + 1, args.end());
  return argv;
}

std::optional<std::string> Lookup(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& e : env) {
    if (e.size() > name.size() && e[name.size()] == '=' && std::string_view(e).starts_with(name)) {
      out = e.substr(name.size() + 1);
    }
  }
  return out;
}

std::optional<std::string> ChildValue(std::string_view name) { return Lookup(Environ(), name); }

std::vector<std::string> overrideEnv(std::vector<std::string> env,
                                     const std::map<std::string, std::string>& vars) {
  if (vars.empty()) return env;
  std::vector<std::string> out;
  out.reserve(env.size() + vars.size());
  for (auto& e : env) {
    auto eq = e.find('=');
    if (eq != std::string::npos && vars.count(e.substr(0, eq))) continue;
    out.push_back(std::move(e));
  }
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);  // std::map: ascending bytes
  return out;
}

}  // namespace runner::runnerenv
