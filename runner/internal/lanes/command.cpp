#include "runner/internal/lanes/command.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::lanes {

namespace {

constexpr auto kCommandTimeout = std::chrono::seconds(60);
constexpr auto kShellTimeout = std::chrono::seconds(600);

using base::json::Value;

std::vector<std::string> cleanedEnv(const std::vector<std::string>& hidden) {
  return base::proc::removeNames(runnerenv::Environ(), hidden);
}

// The process's own complaint: its standard error, or else the failure itself.
std::string complaint(const base::proc::Outcome& out) {
  std::string err = base::trim(out.stderrText);
  if (!err.empty()) return err;
  if (!out.ok()) return out.status.error().message();
  return "the process failed";
}

// A cut output would decode, if at all, into something the program never printed.
base::Result<Value> outputObject(const base::proc::Outcome& out) {
  if (out.stdoutTruncated) {
    return base::fail(base::Error(
        "standard output passed the capture limit and was cut; the object is incomplete"));
  }
  auto v = base::json::parse(base::trimView(out.stdoutText));
  if (!v) return base::fail(v.error());
  if (!v->is_object()) return base::fail(base::Error(base::json::kInvalid, "not a JSON object"));
  return std::move(*v);
}

}  // namespace

core::port::Values valuesOf(const Value& obj) {
  core::port::Values out;
  if (!obj.is_object()) return out;
  for (const auto& [k, v] : obj.items()) out[k] = v;
  return out;
}

std::string compactJSON(const Value& v) { return base::json::encode(core::model::freeValue(v)); }

std::string inputValue(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return compactJSON(v);
}

std::vector<std::string> outputNames(const core::model::BlockDef& def) {
  std::vector<std::string> names;
  for (const auto& p : core::model::orEmpty(def.Outputs)) names.push_back(p.Name);
  return names;
}

std::string envSuffix(std::string_view name) {
  icu::UnicodeString upper = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  upper.toUpper(icu::Locale::getRoot());
  std::string out;
  for (int32_t i = 0; i < upper.length(); i = upper.moveIndex32(i, 1)) {
    UChar32 cp = upper.char32At(i);
    char c = cp >= 0 && cp < 0x80 ? static_cast<char>(cp) : '\0';
    out.push_back(base::isDigit(c) || base::isUpper(c) ? c : '_');
  }
  return out;
}

base::Result<core::port::Values> Command::Run(const base::Context& ctx,
                                              const core::model::BlockDef& def,
                                              const core::port::Values& inputs) {
  if (Argv.empty()) return base::fail(base::errorf("lane {}: no command configured", LaneID));

  Value doc = Value::object();
  doc["block"] = def.ID;
  doc["inputs"] = inputs.empty() ? Value() : base::json::sortedObject(inputs);
  Value outs = Value::array();
  for (auto& n : outputNames(def)) outs.push_back(std::move(n));
  doc["outputs"] = std::move(outs);

  base::proc::Command cmd;
  cmd.argv = Argv;
  cmd.dir = Dir;
  cmd.env = Env.empty() ? cleanedEnv(Hidden) : Env;
  cmd.stdinMode = base::proc::Stdin::kText;
  cmd.stdinText = compactJSON(doc);
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.stderrMode = base::proc::Output::kCapture;
  cmd.timeout = Timeout > base::Duration::zero() ? Timeout : base::Duration(kCommandTimeout);
  auto out = base::proc::run(ctx, std::move(cmd));
  if (!out.ok() || out.timedOut || out.canceled) {
    return base::fail(base::errorf("lane {}: {}", LaneID, complaint(out)));
  }
  auto obj = outputObject(out);
  if (!obj)
    return base::fail(
        base::wrapf(obj.error(), "lane {}: stdout is not the declared output object: {}", LaneID));

  if (OnUsage) {
    Usage u;
    u.Lane = LaneID;
    u.Block = def.ID;
    u.Calls = 1;
    OnUsage(u);
  }
  return valuesOf(*obj);
}

Shell::Shell(std::map<std::string, std::string> secrets, std::vector<std::string> hidden)
    : secrets_(std::move(secrets)), hidden_(std::move(hidden)) {}

Shell NewShell(std::map<std::string, std::string> secrets) { return Shell(std::move(secrets)); }

base::Result<std::vector<std::string>> Shell::environment(const core::port::Values& inputs,
                                                          const core::model::BlockDef& def) const {
  std::vector<std::string> env = cleanedEnv(hidden_);
  constexpr std::string_view kSecret = "secret:";
  for (const auto& c : def.Capabilities) {
    std::string_view scope = c.Scope;
    if (scope.size() <= kSecret.size() || !scope.starts_with(kSecret)) continue;
    std::string name(scope.substr(kSecret.size()));
    auto it = secrets_.find(name);
    if (it == secrets_.end()) {
      return base::fail(
          base::errorf("{}: declares secret {}, which this run did not provide", def.Name, name));
    }
    env.push_back(name + "=" + it->second);
  }
  // Values is ordered by name already: byte order.
  for (const auto& [name, value] : inputs) {
    env.push_back("FH_IN_" + envSuffix(name) + "=" + inputValue(value));
  }
  return env;
}

base::Result<core::port::Values> Shell::Run(const base::Context& ctx,
                                            const core::model::BlockDef& def,
                                            const core::port::Values& inputs) {
  std::string entry = base::trim(def.Entrypoint);
  if (entry.empty()) {
    return base::fail(
        base::errorf("{}: a shell block needs an entrypoint — the command to run", def.Name));
  }
  auto env = environment(inputs, def);
  if (!env) return base::fail(env.error());

  base::proc::Command cmd;
  // The user's shell as the block's cleaned environment names it.
  std::string shell = runnerenv::ChildValue("SHELL").value_or("");
  cmd.argv = {shell.empty() ? std::string("/bin/sh") : shell, "-lc", entry};
  cmd.env = std::move(*env);
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.stderrMode = base::proc::Output::kCapture;
  cmd.timeout = kShellTimeout;
  auto out = base::proc::run(ctx, std::move(cmd));
  if (!out.ok() || out.timedOut || out.canceled) {
    return base::fail(base::errorf("{}: {}", def.Name, complaint(out)));
  }
  auto obj = outputObject(out);
  if (!obj) {
    return base::fail(base::errorf(
        "{}: a shell block must print one JSON object with its declared outputs; got {} bytes "
        "that do not parse as JSON",
        def.Name, out.stdoutText.size()));
  }
  return valuesOf(*obj);
}

}  // namespace runner::lanes
