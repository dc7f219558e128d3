#include "runner/internal/httpapi/review_http.h"

#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/review/review.h"

namespace runner::httpapi {

using runner::review::gitignoreHasReview;
using runner::review::readReviewSettings;
using runner::review::recordPushConsent;
using runner::review::writeReviewSettings;

namespace {

void answerInvalidBody(W& w) { writeErr(w, 400, "bad_request", "invalid JSON body"); }
void noSuchReview(W& w) { writeErr(w, 404, "not_found", "no such review"); }

base::json::Value settingsAnswer(bool onPush, const std::string& dir) {
  base::json::Value v = base::json::Value::object();
  v["onPush"] = onPush;
  v["shared"] = !gitignoreHasReview(dir);
  return v;
}

}  // namespace

void ReviewHttp::handleReviewCreate(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto body = decodeJSON(r, {"scope", "full"});
  if (refuseOversized(w, body)) return;
  if (!body) return answerInvalidBody(w);
  base::json::Reader in(*body);
  std::string scope = base::trim(in.str("scope"));
  bool full = in.boolean("full");
  if (in.error()) return answerInvalidBody(w);
  if (scope.empty()) scope = "working";
  if (scope != "working" && scope != "branch") {
    return writeErr(w, 400, "bad_request", "scope must be working or branch");
  }
  writeJSON(w, 201, svc_->startReview(ws->dir, scope, full)->snapshot().toJSON());
}

void ReviewHttp::handleReviewList(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  base::json::Value list = base::json::Value::array();
  for (const auto& rev : svc_->registry().list()) list.push_back(rev.toJSON());
  base::json::Value v = base::json::Value::object();
  v["reviews"] = std::move(list);
  writeJSON(w, 200, v);
}

void ReviewHttp::handleReviewGet(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto st = svc_->registry().get(r.pathValue("rid"));
  if (!st) return noSuchReview(w);
  writeJSON(w, 200, st->snapshot().toJSON());
}

void ReviewHttp::handleReviewCancel(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto st = svc_->registry().get(r.pathValue("rid"));
  if (!st) return noSuchReview(w);
  st->cancel();
  writeJSON(w, 200, st->snapshot().toJSON());
}

void ReviewHttp::handleReviewSettings(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  if (r.method() != "PUT") {
    return writeJSON(w, 200, settingsAnswer(readReviewSettings(ws->dir).onPush, ws->dir));
  }
  auto body = decodeSettings(r, {"onPush", "shared"});
  if (refuseOversized(w, body)) return;
  if (!body && body.error().is(kNoKnownMember)) {
    return writeErr(w, 400, "bad_request", body.error().message());
  }
  if (!body) return answerInvalidBody(w);
  base::json::Reader in(*body);
  bool onPush = in.boolean("onPush");
  bool shared = in.boolean("shared");
  if (in.error()) return answerInvalidBody(w);
  if (auto st = writeReviewSettings(ws->dir, onPush, shared); !st) {
    return writeErr(w, 500, "write_failed", st.error().message());
  }
  // Saving here is the user's own word on this machine; the file alone may come with a clone.
  if (auto st = recordPushConsent(m_->Home, ws->dir, onPush); !st) {
    return writeErr(w, 500, "write_failed", st.error().message());
  }
  writeJSON(w, 200, settingsAnswer(onPush, ws->dir));
}

std::vector<Route> ReviewHttp::routes() {
  Rows<ReviewHttp> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/git/review", {on.post(&ReviewHttp::handleReviewCreate), on.get(&ReviewHttp::handleReviewList)}},
      {"/workspaces/{id}/git/review/settings", {on.get(&ReviewHttp::handleReviewSettings), on.put(&ReviewHttp::handleReviewSettings)}},
      {"/workspaces/{id}/git/review/{rid}", {on.get(&ReviewHttp::handleReviewGet)}},
      {"/workspaces/{id}/git/review/{rid}/cancel", {on.post(&ReviewHttp::handleReviewCancel)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
