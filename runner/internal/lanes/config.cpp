#include "runner/internal/lanes/config.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fs.h"
#include "base/json_first.h"
#include "base/strings.h"
#include "core/model/decode.h"
#include "runner/internal/lanes/command.h"

namespace runner::lanes {

using base::json::Value;
using core::model::Decoder;
using core::model::JSONPath;

namespace {

constexpr std::string_view kHuman = "human";
constexpr std::string_view kCommand = "command";
constexpr std::string_view kOpenAI = "openai-http";
constexpr std::string_view kApproval = "human.approval";

bool blank(std::string_view s) { return base::trimUnicodeView(s).empty(); }

// Whole numbers only: 1.5 is refused where a plain cast would give 1.
void integer(Decoder& d, const Value& v, const JSONPath& at, int64_t& out) {
  if (!v.is_number()) return d.typeError(v, at, "int64");
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return;
  }
  bool ok = false;
  if (v.is_number_unsigned()) {
    ok = v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (ok) out = static_cast<int64_t>(v.get<uint64_t>());
  } else {
    double f = v.get<double>();
    // 2^63 is exact in a double and the first value past the range.
    ok = std::trunc(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0;
    if (ok) out = static_cast<int64_t>(f);
  }
  if (!ok) {
    d.fail(fmt::format("json: cannot unmarshal number {} into field {} of type int64",
                       base::json::encode(v), base::quote(at.str())));
  }
}

void decodeLane(Decoder& d, const Value& v, const JSONPath& at, Lane& out) {
  d.members(v, at, false,
            {"id", "effects", "classes", "egress", "where", "driver", "endpoint", "model",
             "apiKeyEnv", "command", "timeoutSeconds", "who"},
            [&](int f, const Value& m, const JSONPath& p) {
              switch (f) {
                case 0:
                  return d.text(m, p, out.id);
                case 1:
                  return d.texts(m, p, out.effects);
                case 2:
                  return d.texts(m, p, out.classes);
                case 3:
                  return d.boolean(m, p, out.egress);
                case 4:
                  return d.text(m, p, out.where);
                case 5:
                  return d.text(m, p, out.driver);
                case 6:
                  return d.text(m, p, out.endpoint);
                case 7:
                  return d.text(m, p, out.model);
                case 8:
                  return d.text(m, p, out.apiKeyEnv);
                case 9:
                  return d.texts(m, p, out.command);
                case 10:
                  return integer(d, m, p, out.timeoutSeconds);
                default:
                  return d.text(m, p, out.who);
              }
            });
}

core::lane::Registry offersView(const Config& c) {
  return core::lane::Registry{c.name, c.prefer, c.denyEgress, c.Offers()};
}

std::string nothingSet(std::string_view) { return {}; }

// The value trimmed, or the default when nothing is left.
std::string setting(const Getenv& settings, std::string_view name, std::string_view def) {
  std::string v(base::trimUnicodeView(settings(name)));
  return v.empty() ? std::string(def) : v;
}

std::vector<std::string> classList(std::string_view value) {
  std::vector<std::string> out;
  for (const auto& part : base::split(value, ',')) {
    std::string_view c = base::trimUnicodeView(part);
    if (!c.empty()) out.emplace_back(c);
  }
  return out;
}

}  // namespace

core::lane::Offer Lane::Offer() const {
  return core::lane::Offer{id, effects, classes, egress, where};
}

std::vector<core::lane::Offer> Config::Offers() const {
  std::vector<core::lane::Offer> out;
  out.reserve(lanes.size());
  for (const auto& l : lanes) out.push_back(l.Offer());
  return out;
}

core::lane::Preference Config::Preference() const { return offersView(*this).Preference(); }

std::vector<std::string> Config::KeyVariables() const {
  std::vector<std::string> names{std::string(kDefaultKeyEnv)};
  for (const auto& l : lanes) {
    if (!l.apiKeyEnv.empty()) names.push_back(l.apiKeyEnv);
  }
  return names;
}

base::Result<Config> ParseConfig(std::string_view json) {
  size_t end = 0;
  auto v = base::json::parseFirst(json, end);
  if (!v) return base::fail(base::wrapf(v.error(), "lane config does not parse: {}"));
  Config c;
  Decoder d(core::model::Members::kStrict);
  const JSONPath top;
  d.members(*v, top, true, {"name", "prefer", "denyEgress", "lanes"},
            [&](int f, const Value& m, const JSONPath& p) {
              switch (f) {
                case 0:
                  return d.text(m, p, c.name);
                case 1:
                  return d.text(m, p, c.prefer);
                case 2:
                  return d.boolean(m, p, c.denyEgress);
                default:
                  return d.list(m, p, "[]Lane", c.lanes,
                                [&](const Value& e, const JSONPath& ep, Lane& l) {
                                  decodeLane(d, e, ep, l);
                                });
              }
            });
  if (!d.ok()) return base::fail(base::wrapf(d.error(), "lane config does not parse: {}"));
  if (!base::trimView(json.substr(end), " \t\r\n").empty()) {
    return base::fail(
        base::Error("lane config does not parse: trailing content after the document"));
  }
  return c;
}

std::vector<std::string> Validate(const Config& c) {
  std::vector<std::string> out = core::lane::ValidateRegistry(offersView(c));
  for (size_t j = 0; j < c.lanes.size(); ++j) {
    const Lane& l = c.lanes[j];
    std::string label = fmt::format("lanes[{}] {}", j, l.id);
    auto add = [&](std::string_view text) { out.push_back(label + std::string(text)); };
    if (l.driver.empty()) {
      add(fmt::format(": driver is required ({}, {}, {})", kOpenAI, kCommand, kHuman));
    } else if (l.driver == kHuman) {
      if (blank(l.who))
        add(fmt::format(": driver {} needs who it is (shown by the approval queue)", kHuman));
      if (l.classes.empty()) {
        add(fmt::format(
            ": driver {} must declare the classes it covers — a person covering nothing unblocks "
            "nothing",
            kHuman));
      }
      if (std::find(l.effects.begin(), l.effects.end(), kApproval) == l.effects.end()) {
        add(fmt::format(
            ": driver {} must cover {} — a person is a gate, not a substitute for a model", kHuman,
            kApproval));
      }
    } else if (l.driver == kCommand) {
      if (l.command.empty()) add(fmt::format(": driver {} needs a command", kCommand));
    } else if (l.driver == kOpenAI) {
      if (blank(l.endpoint)) add(fmt::format(": driver {} needs an endpoint", kOpenAI));
      if (blank(l.model)) {
        add(fmt::format(": driver {} needs a model id (the ANSWER to the block's class)", kOpenAI));
      }
    } else {
      add(": unknown driver " + l.driver);
    }
    if (l.egress && blank(l.where))
      add(": a lane that leaves this machine must name where it goes");
  }
  return out;
}

Config DefaultConfig(const Getenv& settings) {
  const Getenv& env = settings ? settings : Getenv(nothingSet);
  Config c;
  // A model of only blanks still asks for the on-device lane, with the default model.
  if (!blank(env("LOCAL_LLM_URL")) || !env("LOCAL_LLM_MODEL").empty()) {
    Lane l;
    l.id = "on-device-model";
    l.effects = {"llm.infer"};
    l.classes = classList(setting(env, "LOCAL_LLM_CLASSES", "classify,reasoning,summarize"));
    l.where = "this machine";
    l.driver = kOpenAI;
    l.endpoint = setting(env, "LOCAL_LLM_URL", "http://127.0.0.1:11434/v1");
    l.model = setting(env, "LOCAL_LLM_MODEL", "llama3.1");
    c.lanes.push_back(std::move(l));
  }
  if (!blank(env("CLOUD_LLM_URL"))) {
    Lane l;
    l.id = "shared-service";
    l.effects = {"llm.infer"};
    l.classes = classList(setting(env, "CLOUD_LLM_CLASSES", "classify,reasoning,summarize,vision"));
    l.egress = true;
    l.where = setting(env, "CLOUD_LLM_WHERE", "a shared service");
    l.driver = kOpenAI;
    l.endpoint = setting(env, "CLOUD_LLM_URL", "");
    l.model = setting(env, "CLOUD_LLM_MODEL", "unset");
    l.apiKeyEnv = setting(env, "CLOUD_LLM_KEY_ENV", "CLOUD_LLM_API_KEY");
    c.lanes.push_back(std::move(l));
  }
  return c;
}

base::Result<Config> Load(const Getenv& settings) {
  const Getenv& env = settings ? settings : Getenv(nothingSet);
  std::string file(base::trimUnicodeView(env("LANES_FILE")));
  if (file.empty()) return DefaultConfig(env);
  auto data = base::fs::readFile(file);
  if (!data) return base::fail(base::wrapf(data.error(), "lane config: {}"));
  return ParseConfig(*data);
}

}  // namespace runner::lanes
