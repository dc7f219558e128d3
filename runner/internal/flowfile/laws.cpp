#include "runner/internal/flowfile/laws.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/error.h"
#include "base/strings.h"
#include "core/lane/contract.h"
#include "core/model/model.h"
#include "core/schema/laws.h"

namespace runner::flowfile {

namespace {

bool blank(std::string_view s) { return base::trimUnicodeView(s).empty(); }

constexpr std::string_view kNoExecute = "a guide shows a place, it does not execute";

}  // namespace

std::string_view laneFamily(std::string_view lane) { return lane.substr(0, lane.find('.')); }

void checkGuide(std::vector<std::string>& report, std::string_view step, const Body& body) {
  std::string lane = base::quote(body.Lane);
  if (blank(body.Say))
    report.push_back(fmt::format("{}: lane {} needs something to say", step, lane));
  std::string_view until = base::trimUnicodeView(body.Until);
  if (until == "click") {
    if (blank(body.At)) {
      report.push_back(fmt::format("{}: until is click, but at names nothing to click", step));
    }
  } else if (!until.empty() && until != "ack") {
    report.push_back(fmt::format("{}: until is {} (ack, click)", step, base::quote(body.Until)));
  }
  struct Refused {
    std::string_view field;
    const std::string& value;
    std::string_view reason;
  };
  const Refused refused[] = {
      {"run", body.Run, kNoExecute},
      {"cwd", body.Cwd, kNoExecute},
      {"agent", body.Agent, "a guide leads a person, not an agent"},
      {"ask", body.Ask, "a guide speaks in say"},
  };
  for (const auto& r : refused) {
    if (blank(r.value)) continue;
    report.push_back(fmt::format("{}: lane {} takes no {}: {}", step, lane, r.field, r.reason));
  }
}

std::vector<std::string> Check(const Pair& pair) {
  std::vector<std::string> report;
  for (const auto& issue : core::schema::Validate(pair.Flow)) report.push_back(issue.String());
  for (const auto& v : core::lane::ValidateRegistry(pair.Run.Lanes)) {
    report.push_back("lane table: " + v);
  }

  const auto& blocks = core::model::orEmpty(pair.Flow.Blocks);
  std::set<std::string_view> steps;
  for (const auto& b : blocks) steps.insert(b.Name);
  std::set<std::string_view> laneIDs;
  for (const auto& o : core::model::orEmpty(pair.Run.Lanes.Lanes)) laneIDs.insert(o.ID);

  static const std::map<std::string, Body> kNoBodies;
  const auto& bodies = pair.Run.Bodies ? *pair.Run.Bodies : kNoBodies;
  // A std::map keeps its step names in byte order.
  for (const auto& [step, body] : bodies) {
    if (!steps.contains(step)) {
      report.push_back(fmt::format("{}: body has no step in the contract", step));
      continue;
    }
    std::string lane = base::quote(body.Lane);
    if (!laneIDs.contains(body.Lane)) {
      report.push_back(fmt::format("{}: lane {} is not in the lane table", step, lane));
    }
    std::string_view family = laneFamily(body.Lane);
    if (family == "shell" && blank(body.Run)) {
      report.push_back(fmt::format("{}: lane {} needs a command in run", step, lane));
    }
    if (family == "navigate") checkGuide(report, step, body);
    if (body.When) {
      if (!steps.contains(body.When->Step)) {
        report.push_back(fmt::format("{}: when names step {}, which is not in the flow", step,
                                     base::quote(body.When->Step)));
      }
      if (body.When->Is != "ok" && body.When->Is != "failed") {
        report.push_back(
            fmt::format("{}: when is {} (ok, failed)", step, base::quote(body.When->Is)));
      }
    }
  }

  for (const auto& b : blocks) {
    if (b.Blade == "effect" && !bodies.contains(b.Name)) {
      report.push_back(fmt::format("{}: effect step has no body in the run file", b.Name));
    }
  }
  return report;
}

}  // namespace runner::flowfile
