#include "runner/internal/httpapi/wake_http.h"

#include "base/json.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/wake/keeper.h"
#include "runner/internal/wake/wol.h"

namespace runner::httpapi {
namespace {

void noKeeper(W& w) {
  writeErr(w, 503, "awake_unavailable", "this runner was built without the stay-awake switch");
}

}  // namespace

void WakeHttp::handleWake(W& w, R& r) {
  auto body = decodeJSON(r);
  if (refuseOversized(w, body)) return;
  auto a = wake::AnswerWake(body, wolTransmit_);
  if (!a.error.empty()) return writeErr(w, a.status, a.error, a.message);
  writeJSON(w, a.status, a.body);
}

void WakeHttp::handleAwakeStatus(W& w, R&) {
  if (!awake_) return noKeeper(w);
  writeJSON(w, 200, awake_->Status().toJSON());
}

void WakeHttp::handleAwakeSet(W& w, R& r) {
  if (!awake_) return noKeeper(w);
  // Every PUT replaces all three switches: a member left out is off.
  auto body = decodeSettings(r, {"enabled", "onBatteryToo", "lidGuard"});
  if (refuseOversized(w, body)) return;
  if (!body && body.error().is(kNoKnownMember)) {
    return writeErr(w, 400, "bad_request", body.error().message());
  }
  if (!body) return writeErr(w, 400, "bad_request", "invalid JSON body");
  auto policy = wake::decodePolicy(*body);
  if (!policy) return writeErr(w, 400, "bad_request", "invalid JSON body");
  auto set = awake_->Set(policy->Enabled, policy->OnBatteryToo, policy->LidGuard);
  if (!set) return writeErr(w, 500, "awake_save_failed", set.error().message());
  writeJSON(w, 200, set->toJSON());
}

std::vector<Route> WakeHttp::routes() {
  Rows<WakeHttp> on(this);
  // clang-format off
  return {
      {"/companion/awake", {on.get(&WakeHttp::handleAwakeStatus), on.put(&WakeHttp::handleAwakeSet)}},
      {"/wake", {on.post(&WakeHttp::handleWake)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
