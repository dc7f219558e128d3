#include "runner/internal/httpapi/brains_http.h"

#include <array>

#include "base/http/proxy.h"
#include "base/strings.h"
#include "runner/internal/httpapi/answer.h"

namespace runner::httpapi {

namespace {

using base::json::Value;

// The request body as the manager reads it, failing once it passes the upload limit.
class BoundedBody : public docker::Source {
 public:
  BoundedBody(R& r, int64_t limit) : r_(r), left_(limit) {}
  base::Result<size_t> read(std::span<char> buf) override {
    auto n = r_.read(buf);
    if (!n) return n;
    left_ -= static_cast<int64_t>(*n);
    if (left_ < 0) {
      return base::fail(base::errorf("the upload is larger than {} bytes", kMaxBrainUpload));
    }
    return n;
  }
  base::Status close() override { return {}; }

 private:
  R& r_;
  int64_t left_;
};

// The incoming body, passed on as it arrives.
class ForwardBody : public base::http::BodySource {
 public:
  explicit ForwardBody(R& r) : r_(r) {}
  base::Result<size_t> read(std::span<char> buf) override { return r_.read(buf); }

 private:
  R& r_;
};

// Decodes the body's named members; answers 400 itself and gives nothing on failure.
std::optional<Value> decodeBrainBody(W& w, R& r, std::string_view field) {
  if (r.contentLength() == 0) {
    writeErr(w, 400, "bad_request", "expected a JSON object: EOF");
    return std::nullopt;
  }
  auto v = decodeJSON(r, {field});
  if (refuseOversized(w, v)) return std::nullopt;
  if (!v) {
    writeErr(w, 400, "bad_request", "expected a JSON object: " + v.error().message());
    return std::nullopt;
  }
  if (refusedNul(w, v, {field})) return std::nullopt;
  return *v;
}

}  // namespace

int statusForBrainError(const base::Error& err) {
  if (err.is(brains::ErrInvalidID) || base::isInputErr(err)) return 400;
  if (err.is(docker::ErrDaemonUnavailable)) return 503;
  return 502;
}

void brainFail(W& w, const base::Error& err) {
  int status = statusForBrainError(err);
  std::string_view code = status == 503 ? "docker_unavailable" : "brain_error";
  if (err.is(brains::ErrInvalidID))
    code = "invalid_brain_id";
  else if (base::isInputErr(err))
    code = "bad_request";
  writeErr(w, status, code, err.message());
}

void BrainsHttp::handleBrainList(W& w, R& r) {
  auto list = brains_->List(r.context());
  if (!list) return brainFail(w, list.error());
  Value out = Value::array();
  for (const auto& b : *list) out.push_back(brains::toJSON(b));
  writeJSON(w, 200, Value{{"brains", std::move(out)}});
}

void BrainsHttp::handleBrainCreate(W& w, R& r) {
  auto body = decodeBrainBody(w, r, "id");
  if (!body) return;
  auto [b, st] = brains_->Provision(r.context(), base::trim(base::json::strAt(*body, "id")));
  if (!st) {
    Value v = Value::object();
    v["error"] = "provision_failed";
    v["message"] = b.Message;
    v["brain"] = brains::toJSON(b);
    return writeJSON(w, statusForBrainError(st.error()), v);
  }
  writeJSON(w, 200, Value{{"brain", brains::toJSON(b)}});
}

void BrainsHttp::handleBrainDelete(W& w, R& r) {
  if (auto s = brains_->Destroy(r.context(), r.pathValue("id")); !s) {
    return brainFail(w, s.error());
  }
  writeJSON(w, 200, Value{{"deleted", true}});
}

void BrainsHttp::handleBrainToken(W& w, R& r) {
  auto body = decodeBrainBody(w, r, "name");
  if (!body) return;
  std::string name = base::trim(base::json::strAt(*body, "name"));
  if (name.empty()) name = "vemora";
  auto token = brains_->IssueToken(r.context(), r.pathValue("id"), name);
  if (!token) return brainFail(w, token.error());
  writeJSON(w, 200, Value{{"token", *token}});
}

void BrainsHttp::handleBrainImport(W& w, R& r) {
  auto body = decodeBrainBody(w, r, "path");
  if (!body) return;
  std::string path = base::json::strAt(*body, "path");
  if (base::trimView(path).empty()) return writeErr(w, 400, "bad_request", "path is required");
  auto res = brains_->Import(r.context(), r.pathValue("id"), path);
  if (!res) return brainFail(w, res.error());
  writeJSON(w, 200, Value{{"imported", brains::toJSON(*res)}});
}

void BrainsHttp::handleBrainGraph(W& w, R& r) {
  auto res = brains_->RebuildGraph(r.context(), r.pathValue("id"));
  if (!res) return brainFail(w, res.error());
  writeJSON(w, 200, Value{{"graph", brains::toJSON(*res)}});
}

void BrainsHttp::handleBrainUpload(W& w, R& r) {
  BoundedBody body(r, kMaxBrainUpload);
  auto res = brains_->ImportArchive(r.context(), r.pathValue("id"), body, uploads_);
  if (!res) return brainFail(w, res.error());
  writeJSON(w, 200, Value{{"imported", brains::toJSON(*res)}});
}

void BrainsHttp::handleBrainSnapshot(W& w, R& r) {
  auto snap = brains_->Snapshot(r.context(), r.pathValue("id"), snapshots_);
  if (!snap) return brainFail(w, snap.error());
  auto& [res, file] = *snap;
  w.header().set("X-Brain-Snapshot-Sha256", res.SHA256);
  w.header().set("X-Brain-Snapshot-Size", std::to_string(res.Size));
  w.header().set("Content-Type", "application/gzip");
  w.writeHeader(200);
  std::array<char, 65536> buf;
  for (;;) {
    auto n = file->read(buf);
    if (!n || *n == 0) break;
    if (!w.write(std::string_view(buf.data(), *n))) break;
    (void)w.flush();
  }
  (void)file->close();
}

void BrainsHttp::handleBrainProxy(W& w, R& r) {
  auto list = brains_->List(r.context());
  if (!list) return brainFail(w, list.error());
  const std::string id = r.pathValue("id");
  int64_t port = 0;
  for (const auto& b : *list) {
    if (b.ID == id) {
      port = b.Port;
      break;
    }
  }
  if (port == 0) return writeErr(w, 404, "not_found", "no running brain with that id on this node");
  base::http::ProxyOptions opts;
  opts.setTargetHost = true;
  opts.errorHandler = [](W& w, R&, const base::Error& e) {
    writeErr(w, 502, "brain_unreachable", e.message());
  };
  auto proxy = base::http::ReverseProxy::create(fmt::format("http://127.0.0.1:{}", port), opts);
  if (!proxy) return writeErr(w, 502, "brain_error", proxy.error().message());
  // Without a query token the Authorization header is the runner's own credential: never sent on.
  const bool headerIsRunnerToken = runnerToken_ && r.queryValue("token").empty();
  base::http::Headers h;
  for (std::string_view name :
       {"Authorization", "Content-Type", "Accept", "Mcp-Session-Id", "Mcp-Protocol-Version"}) {
    if (name == "Authorization" && headerIsRunnerToken) continue;
    std::string v = r.header(name);
    if (!v.empty()) h.set(std::string(name), v);
  }
  // The incoming query (the runner's token among it) stays behind.
  base::http::Request out(r.method(), "/mcp", std::move(h), std::make_unique<ForwardBody>(r),
                          r.contentLength());
  out.setContext(r.context());
  (*proxy)->serveHTTP(w, out);
}

std::vector<Route> BrainsHttp::routes() {
  using Self = BrainsHttp;
  Rows<Self> on(this, brains_ != nullptr, "brains_unavailable",
                "this runner was not started as a brain host");
  // clang-format off
  return {
      {"/brains", {on.get(&Self::handleBrainList), on.post(&Self::handleBrainCreate)}},
      {"/brains/{id}", {on.del(&Self::handleBrainDelete)}},
      {"/brains/{id}/token", {on.post(&Self::handleBrainToken)}},
      {"/brains/{id}/import", {on.post(&Self::handleBrainImport)}},
      {"/brains/{id}/graph", {on.post(&Self::handleBrainGraph)}},
      {"/brains/{id}/upload", {on.post(&Self::handleBrainUpload)}},
      {"/brains/{id}/snapshot", {on.post(&Self::handleBrainSnapshot)}},
      {"/brains/{id}/mcp", {on.post(&Self::handleBrainProxy), on.get(&Self::handleBrainProxy), on.del(&Self::handleBrainProxy)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
