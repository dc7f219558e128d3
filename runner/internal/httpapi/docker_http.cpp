#include "runner/internal/httpapi/docker_http.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "runner/internal/httpapi/answer.h"

namespace runner::httpapi {

using base::json::Value;

namespace {

constexpr size_t kConfirmBody = 4096;

// The containers panel answers its status even without docker, with why when the start knew it.
void statusWithoutDocker(W& w, const std::string& why) {
  base::json::Value v = base::json::Value::object();
  v["available"] = false;
  v["reason"] = why.empty() ? "this runner was started without the containers panel" : why;
  writeJSON(w, 200, v);
}

std::optional<std::string_view> actionEffect(std::string_view action) {
  if (action == "start") return "starts the container";
  if (action == "stop") return "stops the container — anything it holds outside a volume is gone";
  if (action == "restart") return "stops and starts the container — connections to it drop";
  return std::nullopt;
}

std::string_view removalEffect(std::string_view kind) {
  return kind == "image" ? "deletes the image — the next build downloads or rebuilds it"
                         : "deletes the volume AND its data — this cannot be undone";
}

enum class Confirmation { kNo, kYes, kRefused };

// The body's `confirm`, a body of at most 4096 bytes; a blank body confirms nothing.
Confirmation parseConfirmation(const base::Result<std::string>& body) {
  if (!body) return Confirmation::kRefused;
  std::string_view text = base::trimView(*body);
  if (text.empty()) return Confirmation::kNo;
  auto v = base::json::parse(text);
  if (!v) return Confirmation::kRefused;
  auto fields = base::json::matchFields(*v, {"confirm"});
  if (!fields) return Confirmation::kRefused;
  auto it = fields->find("confirm");
  if (it == fields->end() || it->is_null()) return Confirmation::kNo;
  if (!it->is_boolean()) return Confirmation::kRefused;
  return it->get<bool>() ? Confirmation::kYes : Confirmation::kNo;
}

// The confirmation, or nothing when the body was refused (and answered).
std::optional<Confirmation> readConfirmation(W& w, R& r) {
  auto body = readWholeBody(r, kConfirmBody);
  if (refuseOversized(w, body)) return std::nullopt;
  Confirmation c = parseConfirmation(body);
  if (c == Confirmation::kRefused) {
    writeErr(w, 400, "bad_request", "body must be JSON");
    return std::nullopt;
  }
  return c;
}

void refuseName(W& w, const base::Error& err) { writeErr(w, 400, "bad_request", err.message()); }

}  // namespace

void dockerFail(W& w, const base::Error& err) {
  if (err.is(docker::ErrDaemonUnavailable)) {
    writeErr(w, 503, "docker_unavailable", err.message());
  } else if (base::isInputErr(err)) {
    writeErr(w, 400, "bad_request", err.message());
  } else {
    writeErr(w, 502, "docker_error", err.message());
  }
}

int64_t tailParam(std::string_view v) {
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), base::isDigit)) return 0;
  std::string_view number = negative ? v : digits;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return n;
}

bool DockerHttp::journaled(const std::string& id, const std::string& title, std::string_view body) {
  if (!journal_) return true;
  auto now = std::chrono::system_clock::now();
  journal::Event e;
  e.id = id + "-" +
         base::base36(
             std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  e.at = base::formatRFC3339(now, base::Zone::kUTC);
  e.source = "docker";
  e.kind = "action";
  e.title = title;
  e.body = std::string(body);
  return journal_->Append(e).has_value();
}

void DockerHttp::handleDockerStatus(W& w, R& r) {
  if (!docker_) return statusWithoutDocker(w, whyNoDocker_);
  Value v = Value::object();
  auto probe = docker_->Containers(r.context());
  v["available"] = probe.has_value();
  if (!probe) v["reason"] = probe.error().message();
  v["socket"] = docker_->socket();
  writeJSON(w, 200, v);
}

void DockerHttp::handleDockerContainers(W& w, R& r) {
  auto list = docker_->Containers(r.context());
  if (!list) return dockerFail(w, list.error());
  Value out = Value::array();
  for (const auto& c : *list) out.push_back(docker::toJSON(c));
  writeJSON(w, 200, Value{{"containers", std::move(out)}});
}

void DockerHttp::handleDockerLogs(W& w, R& r) {
  std::string id = r.pathValue("id");
  if (auto s = docker::checkContainerId(id); !s) return refuseName(w, s.error());
  auto logs = docker_->Logs(r.context(), id, tailParam(r.queryValue("tail")));
  if (!logs) return dockerFail(w, logs.error());
  writeJSON(w, 200, Value{{"logs", *logs}});
}

void DockerHttp::handleDockerImages(W& w, R& r) {
  auto list = docker_->Images(r.context());
  if (!list) return dockerFail(w, list.error());
  Value out = Value::array();
  for (const auto& i : *list) out.push_back(docker::toJSON(i));
  writeJSON(w, 200, Value{{"images", std::move(out)}});
}

void DockerHttp::handleDockerVolumes(W& w, R& r) {
  auto list = docker_->Volumes(r.context());
  if (!list) return dockerFail(w, list.error());
  Value out = Value::array();
  for (const auto& v : *list) out.push_back(docker::toJSON(v));
  writeJSON(w, 200, Value{{"volumes", std::move(out)}});
}

void DockerHttp::handleDockerUsage(W& w, R& r) {
  auto u = docker_->Usage(r.context());
  if (!u) return dockerFail(w, u.error());
  writeJSON(w, 200, docker::toJSON(*u));
}

void DockerHttp::handleDockerAction(W& w, R& r) {
  std::string action = r.pathValue("action");
  auto effect = actionEffect(action);
  if (!effect) {
    writeErr(w, 400, "unknown_action", "action must be one of start, stop, restart");
    return;
  }
  std::string id = r.pathValue("id");
  if (auto s = docker::checkContainerId(id); !s) return refuseName(w, s.error());
  auto confirmation = readConfirmation(w, r);
  if (!confirmation) return;
  Confirmation c = *confirmation;
  if (c == Confirmation::kNo) {
    Value v = Value::object();
    v["action"] = action;
    v["container"] = id;
    v["effect"] = std::string(*effect);
    v["error"] = "needs_confirmation";
    v["message"] = R"(repeat with {"confirm":true} to )" + action + " " + id;
    writeJSON(w, 409, v);
    return;
  }
  if (auto s = docker_->Act(r.context(), id, action); !s) return dockerFail(w, s.error());
  bool ok = journaled("docker-" + action + "-" + id, action + " " + id, *effect);
  Value v = Value::object();
  v["action"] = action;
  v["container"] = id;
  v["journaled"] = ok;
  v["ok"] = true;
  writeJSON(w, 200, v);
}

void DockerHttp::handleDockerRemove(W& w, R& r, std::string_view kind) {
  const bool image = kind == "image";
  std::string name = r.pathValue(image ? "id" : "name");
  if (auto s = image ? docker::checkImageRef(name) : docker::checkVolumeName(name); !s) {
    return refuseName(w, s.error());
  }
  auto confirmation = readConfirmation(w, r);
  if (!confirmation) return;
  Confirmation c = *confirmation;
  std::string kindText(kind);
  if (c == Confirmation::kNo) {
    Value v = Value::object();
    v["action"] = "rm";
    v["container"] = name;
    v["effect"] = std::string(removalEffect(kind));
    v["error"] = "needs_confirmation";
    v["kind"] = kindText;
    v["message"] = R"(repeat with {"confirm":true} to remove )" + kindText + " " + name;
    writeJSON(w, 409, v);
    return;
  }
  auto done =
      image ? docker_->RemoveImage(r.context(), name) : docker_->RemoveVolume(r.context(), name);
  if (!done) return dockerFail(w, done.error());
  bool ok = journaled("docker-rm-" + kindText + "-" + name, "rm " + kindText + " " + name,
                      removalEffect(kind));
  Value v = Value::object();
  v["action"] = "rm";
  v["container"] = name;
  v["journaled"] = ok;
  v["kind"] = kindText;
  v["ok"] = true;
  writeJSON(w, 200, v);
}

std::vector<Route> DockerHttp::routes() {
  using Self = DockerHttp;
  Rows<Self> status(
      this, docker_ ? base::http::Handler() : base::http::Handler([why = whyNoDocker_](W& w, R&) {
        statusWithoutDocker(w, why);
      }));
  Rows<Self> on(this, docker_ != nullptr, "docker_unavailable",
                "docker is not reachable from this runner");
  // clang-format off
  return {
      {"/docker/status", {status.get(&Self::handleDockerStatus)}},
      {"/docker/containers", {on.get(&Self::handleDockerContainers)}},
      {"/docker/containers/{id}/logs", {on.get(&Self::handleDockerLogs)}},
      {"/docker/containers/{id}/{action}", {on.post(&Self::handleDockerAction)}},
      {"/docker/images", {on.get(&Self::handleDockerImages)}},
      {"/docker/images/{id}/rm", {on.post(&Self::handleDockerRemoveImage)}},
      {"/docker/volumes", {on.get(&Self::handleDockerVolumes)}},
      {"/docker/volumes/{name}/rm", {on.post(&Self::handleDockerRemoveVolume)}},
      {"/docker/usage", {on.get(&Self::handleDockerUsage)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
