#include "runner/internal/httpapi/browser_http.h"

#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "runner/internal/httpapi/answer.h"

namespace runner::httpapi {

using base::json::Value;
namespace bp = browserpool;

namespace {

constexpr size_t kSmallBody = 65536;
constexpr size_t kActBody = 1u << 20;

void notJSON(W& w) { writeErr(w, 400, "bad_request", "body must be JSON"); }

// The open request of a body, where an empty or blank body asks for nothing in particular.
base::Result<bp::OpenRequest> openRequest(R& r) {
  auto body = readWholeBody(r, kSmallBody);
  if (!body) return base::fail(body.error());
  bp::OpenRequest req;
  if (base::trimView(*body).empty()) return req;
  auto v = base::json::parse(*body);
  if (!v) return base::fail(v.error());
  auto fields = base::json::matchFields(*v, {"owner", "purpose", "width", "height"});
  if (!fields) return base::fail(fields.error());
  base::json::Reader rd(*fields);
  req.owner = rd.str("owner");
  req.purpose = rd.str("purpose");
  req.width = rd.get<int>("width");
  req.height = rd.get<int>("height");
  if (const base::Error* e = rd.error()) return base::fail(*e);
  return req;
}

Value sessionsJSON(const std::vector<bp::Session>& list) {
  Value out = Value::array();
  for (const auto& s : list) out.push_back(s.toJSON());
  return out;
}

}  // namespace

void browserErr(W& w, const base::Error& err) {
  if (err.is(bp::ErrNoSession)) return writeErr(w, 404, "no_session", err.message());
  if (err.is(bp::ErrHumanHolds)) return writeErr(w, 409, "human_holds", err.message());
  if (err.is(bp::ErrNotInstalled)) return writeErr(w, 503, "browsers_missing", err.message());
  writeErr(w, 502, "browser_failed", err.message());
}

void BrowserHttp::handleBrowserSessions(W& w, R& r) {
  if (r.method() == "POST") return open(w, r);
  list(w);
}

void BrowserHttp::list(W& w) {
  bp::Install install = pool_->Install();
  Value out{{"sessions", sessionsJSON(pool_->List())},
            {"max", pool_->Max()},
            {"browsersMissing", !pool_->Ready()},
            {"install", install.toJSON()}};
  writeJSON(w, 200, out);
}

void BrowserHttp::open(W& w, R& r) {
  auto req = openRequest(r);
  if (refuseOversized(w, req)) return;
  if (!req) return notJSON(w);
  auto s = pool_->Open(r.context(), *req);
  if (s) return writeJSON(w, 200, s->toJSON());
  const base::Error& err = s.error();
  if (err.is(bp::ErrNotInstalled)) {
    return writeJSON(w, 200,
                     Value{{"browsersMissing", true}, {"install", pool_->Install().toJSON()}});
  }
  if (err.is(bp::ErrPoolFull)) {
    return writeJSON(w, 409,
                     Value{{"error", "pool_full"},
                           {"message", err.message()},
                           {"max", pool_->Max()},
                           {"inUse", pool_->List().size()}});
  }
  writeErr(w, 502, "browser_failed", err.message());
}

void BrowserHttp::handleBrowserSession(W& w, R& r) {
  std::string id = r.pathValue("id");
  if (auto st = pool_->Close(r.context(), id); !st) return browserErr(w, st.error());
  writeJSON(w, 200, Value{{"closed", id}});
}

void BrowserHttp::handleBrowserAct(W& w, R& r) {
  auto body = decodeJSON(r, kActBody);
  if (refuseOversized(w, body)) return;
  if (!body) return notJSON(w);
  auto act = bp::Act::fromJSON(*body);
  if (!act) return notJSON(w);
  auto s = pool_->Act(r.context(), r.pathValue("id"), *act);
  if (!s) return browserErr(w, s.error());
  writeJSON(w, 200, s->toJSON());
}

void BrowserHttp::handleBrowserRead(W& w, R& r) {
  std::string kind = r.queryValue("kind");
  if (kind != "html" && kind != "links") kind = "text";
  auto text = pool_->Read(r.context(), r.pathValue("id"), kind);
  if (!text) return browserErr(w, text.error());
  writeJSON(w, 200, Value{{"kind", kind}, {"text", *text}});
}

void BrowserHttp::handleBrowserShot(W& w, R& r) {
  auto shot = pool_->Shot(r.context(), r.pathValue("id"));
  if (!shot) return browserErr(w, shot.error());
  w.header().set("Content-Type", shot->mime);
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Viewport-Width", std::to_string(shot->width));
  w.header().set("X-Viewport-Height", std::to_string(shot->height));
  w.writeHeader(200);
  (void)w.write(shot->Data);
}

void BrowserHttp::handleBrowserCdp(W& w, R& r) {
  auto s = pool_->Get(r.pathValue("id"));
  if (!s) return browserErr(w, s.error());
  writeJSON(w, 200, Value{{"cdp", s->cdp}});
}

void BrowserHttp::handleBrowserHold(W& w, R& r) {
  auto body = decodeJSON(r, {"by"});
  if (refuseOversized(w, body)) return;
  if (!body) return notJSON(w);
  base::json::Reader rd(*body);
  std::string by = rd.str("by");
  if (!rd.ok()) return notJSON(w);
  auto s = pool_->Hold(r.pathValue("id"), by);
  if (!s) return browserErr(w, s.error());
  writeJSON(w, 200, s->toJSON());
}

void BrowserHttp::handleBrowserInstall(W& w, R& r) {
  bool confirm = false;
  auto body = decodeJSON(r, {"confirm"});
  if (refuseOversized(w, body)) return;
  if (body) {
    base::json::Reader rd(*body);
    confirm = rd.boolean("confirm");
    if (!rd.ok()) confirm = false;
  }
  bp::Install status = pool_->Install();
  if (status.present)
    return writeJSON(w, 200, Value{{"install", status.toJSON()}, {"installed", true}});
  if (!confirm) {
    return writeJSON(
        w, 200,
        Value{{"install", status.toJSON()},
              {"installed", false},
              {"consequence", "Downloads Chromium and the Playwright driver to " + status.path +
                                  ". Nothing is downloaded until you confirm."}});
  }
  if (auto st = pool_->InstallBrowsers(); !st)
    return writeErr(w, 502, "install_failed", st.error().message());
  writeJSON(w, 200, Value{{"install", pool_->Install().toJSON()}, {"installed", true}});
}

std::vector<Route> BrowserHttp::routes() {
  using Self = BrowserHttp;
  Rows<Self> on(this, pool_ != nullptr, "browsers_unavailable",
                "browser sessions are not enabled on this runner");
  // clang-format off
  return {
      {"/browser/sessions", {on.get(&Self::handleBrowserSessions), on.post(&Self::handleBrowserSessions)}},
      {"/browser/sessions/{id}", {on.del(&Self::handleBrowserSession)}},
      {"/browser/sessions/{id}/act", {on.post(&Self::handleBrowserAct)}},
      {"/browser/sessions/{id}/read", {on.get(&Self::handleBrowserRead)}},
      {"/browser/sessions/{id}/shot", {on.get(&Self::handleBrowserShot)}},
      {"/browser/sessions/{id}/cdp", {on.get(&Self::handleBrowserCdp)}},
      {"/browser/sessions/{id}/hold", {on.post(&Self::handleBrowserHold)}},
      {"/browser/install", {on.post(&Self::handleBrowserInstall)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
