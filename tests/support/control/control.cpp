#include "tests/support/control/control.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <thread>
#include <utility>

#include "base/http/server.h"

namespace testsupport {

namespace json = base::json;

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return {};
  std::string out(3 * text.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

struct ControlService::Server {
  base::http::Listener listener;
  std::unique_ptr<base::http::Server> http;
  std::thread loop;
  int port = 0;
};

ControlService::ControlService(std::string basePath) : basePath_(std::move(basePath)) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  stop_ = std::move(ctx);
  cancelStop_ = std::move(cancel);
  auto l = base::http::Listener::listen("127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().message());
  server_ = std::make_unique<Server>();
  server_->port = l->port();
  server_->http = std::make_unique<base::http::Server>(
      [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); });
  server_->loop = std::thread(
      [this, l = std::move(*l)]() mutable { (void)server_->http->serve(std::move(l)); });
}

ControlService::~ControlService() {
  cancelStop_();
  {
    std::lock_guard lk(mu_);
    for (auto& ws : open_) ws->closeNow();
  }
  server_->http->close();
  if (server_->loop.joinable()) server_->loop.join();
  server_->http.reset();
}

std::string ControlService::url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port) + basePath_;
}
int ControlService::port() const { return server_->port; }

void ControlService::addPairCode(std::string code, NodeIdentity issued) {
  std::lock_guard lk(mu_);
  codes_[std::move(code)] = std::move(issued);
}
void ControlService::addDevice(NodeIdentity device) {
  std::lock_guard lk(mu_);
  devices_.push_back(std::move(device));
}
void ControlService::refuseNext(int status, std::string body) {
  std::lock_guard lk(mu_);
  refusals_.emplace_back(status, std::move(body));
}
void ControlService::refuseAll(int status, std::string body) {
  std::lock_guard lk(mu_);
  if (status == 0) {
    refuseAll_.reset();
  } else {
    refuseAll_.emplace(status, std::move(body));
  }
}
void ControlService::firstMessageNext(std::string text) {
  std::lock_guard lk(mu_);
  firstMessages_.push_back(std::move(text));
}

template <typename Pred>
bool ControlService::waitFor(std::chrono::milliseconds limit, Pred pred) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, pred);
}

std::vector<ControlHandshake> ControlService::handshakes() const {
  std::lock_guard lk(mu_);
  return handshakes_;
}
bool ControlService::waitForHandshakes(size_t n, std::chrono::milliseconds limit) const {
  return waitFor(limit, [&] { return handshakes_.size() >= n; });
}
size_t ControlService::sessions() const {
  std::lock_guard lk(mu_);
  return sessions_;
}
bool ControlService::waitForSessions(size_t n, std::chrono::milliseconds limit) const {
  return waitFor(limit, [&] { return sessions_ >= n; });
}
bool ControlService::live() const {
  std::lock_guard lk(mu_);
  return live_ != nullptr;
}
std::vector<json::Value> ControlService::hellos() const {
  std::lock_guard lk(mu_);
  return hellos_;
}
bool ControlService::waitForHellos(size_t n, std::chrono::milliseconds limit) const {
  return waitFor(limit, [&] { return hellos_.size() >= n; });
}
size_t ControlService::sleeps() const {
  std::lock_guard lk(mu_);
  return sleeps_;
}
bool ControlService::waitForSleeps(size_t n, std::chrono::milliseconds limit) const {
  return waitFor(limit, [&] { return sleeps_ >= n; });
}
std::vector<json::Value> ControlService::received() const {
  std::lock_guard lk(mu_);
  return received_;
}
std::vector<int> ControlService::closeCodes() const {
  std::lock_guard lk(mu_);
  return closeCodes_;
}
bool ControlService::waitForCloseCode(int code, std::chrono::milliseconds limit) const {
  return waitFor(limit, [&] {
    for (int c : closeCodes_) {
      if (c == code) return true;
    }
    return false;
  });
}

std::string ControlService::nextId(std::string_view prefix) {
  std::lock_guard lk(mu_);
  return std::string(prefix) + std::to_string(++ids_);
}

bool ControlService::sendRaw(std::string_view text) {
  std::shared_ptr<base::http::WebSocket> ws;
  {
    std::lock_guard lk(mu_);
    ws = live_;
  }
  if (!ws) return false;
  return ws->writeText(stop_, text).has_value();
}

bool ControlService::sendEnvelope(const json::Value& env) { return sendRaw(json::encode(env)); }

std::optional<ControlResponse> ControlService::waitResponse(const std::string& id,
                                                            std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return responses_.count(id) > 0; })) return std::nullopt;
  ControlResponse r = std::move(responses_[id]);
  responses_.erase(id);
  return r;
}

std::optional<ControlResponse> ControlService::request(
    std::string_view method, std::string_view path,
    const std::map<std::string, std::string>& headers, std::string_view body,
    std::chrono::milliseconds limit) {
  std::string id = nextId("r");
  json::Value env = json::Value::object();
  env["type"] = "request";
  env["id"] = id;
  env["method"] = method;
  env["path"] = path;
  if (!headers.empty()) env["headers"] = json::sortedObject(headers);
  if (!body.empty()) env["body"] = base64(body);
  if (!sendEnvelope(env)) return std::nullopt;
  return waitResponse(id, limit);
}

std::shared_ptr<ControlSocket> ControlService::openSocket(std::string_view path, std::string id) {
  if (id.empty()) id = nextId("s");
  json::Value env = json::Value::object();
  env["type"] = "socket_open";
  env["id"] = id;
  env["path"] = path;
  if (!sendEnvelope(env)) return nullptr;
  return std::shared_ptr<ControlSocket>(new ControlSocket(*this, id));
}

size_t ControlService::socketCloses(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = socketCloses_.find(id);
  return it == socketCloses_.end() ? 0 : it->second;
}

bool ControlService::waitForSocketCloses(const std::string& id, size_t n,
                                         std::chrono::milliseconds limit) const {
  return waitFor(limit, [&] {
    auto it = socketCloses_.find(id);
    return it != socketCloses_.end() && it->second >= n;
  });
}

void ControlService::dropNode() {
  std::shared_ptr<base::http::WebSocket> ws;
  {
    std::lock_guard lk(mu_);
    ws = live_;
  }
  if (ws) ws->closeNow();
}

bool ControlSocket::send(std::string_view data, bool binary) {
  json::Value env = json::Value::object();
  env["type"] = "socket_data";
  env["id"] = id_;
  if (!data.empty()) env["body"] = base64(data);
  if (binary) env["binary"] = true;
  return svc_.sendEnvelope(env);
}

bool ControlSocket::close() {
  json::Value env = json::Value::object();
  env["type"] = "socket_close";
  env["id"] = id_;
  return svc_.sendEnvelope(env);
}

std::optional<ControlFrame> ControlSocket::next(std::chrono::milliseconds limit) {
  std::unique_lock lk(svc_.mu_);
  auto& q = svc_.frames_[id_];
  if (!svc_.cv_.wait_for(lk, limit, [&] { return !q.empty(); })) return std::nullopt;
  ControlFrame f = std::move(q.front());
  q.pop_front();
  return f;
}

bool ControlSocket::waitClosed(std::chrono::milliseconds limit) {
  return svc_.waitForSocketCloses(id_, 1, limit);
}

void ControlService::onMessage(const std::string& text) {
  auto v = json::parse(text);
  std::lock_guard lk(mu_);
  if (!v || !v->is_object()) {
    received_.push_back(json::Value(text));
    cv_.notify_all();
    return;
  }
  received_.push_back(*v);
  std::string type = v->value("type", "");
  std::string id = v->value("id", "");
  if (type == "hello") {
    hellos_.push_back(*v);
  } else if (type == "sleeping") {
    ++sleeps_;
  } else if (type == "response") {
    ControlResponse r;
    r.status = v->value("status", 0);
    if (auto h = v->find("headers"); h != v->end() && h->is_object()) {
      for (const auto& [k, val] : h->items()) {
        r.headers[k] = val.is_string() ? val.get<std::string>() : "";
      }
    }
    if (auto b = v->find("body"); b != v->end() && b->is_string()) {
      r.hasBody = true;
      r.body = unbase64(b->get<std::string>());
    }
    r.raw = *v;
    responses_[id] = std::move(r);
  } else if (type == "socket_data") {
    ControlFrame f;
    f.binary = v->value("binary", false);
    if (auto b = v->find("body"); b != v->end() && b->is_string()) {
      f.data = unbase64(b->get<std::string>());
    }
    frames_[id].push_back(std::move(f));
  } else if (type == "socket_close") {
    ++socketCloses_[id];
  }
  cv_.notify_all();
}

void ControlService::answerDiagnostic(int status, std::string body) {
  std::lock_guard lk(mu_);
  diagnosticAnswer_ = {status, std::move(body)};
}

std::vector<ControlService::DiagnosticUpload> ControlService::diagnostics() const {
  std::lock_guard lk(mu_);
  return diagnostics_;
}

void ControlService::serve(base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.path() == basePath_ + "/api/diagnostic" && r.method() == "POST") {
    std::pair<int, std::string> answer;
    auto body = r.readBody();
    {
      std::lock_guard lk(mu_);
      diagnostics_.push_back(
          {r.header("Content-Type"), r.header("Authorization"), body ? *body : std::string()});
      answer = diagnosticAnswer_;
    }
    w.header().set("Content-Type", "application/json");
    w.writeHeader(answer.first);
    (void)w.write(answer.second);
    return;
  }
  if (r.path() != basePath_ + "/api/nodes/connect") {
    base::http::notFound(w, r);
    return;
  }
  ControlHandshake hs;
  hs.pairCode = r.header("X-FH-Node-Pair");
  hs.hubId = r.header("X-FH-Node-Hub");
  hs.deviceId = r.header("X-FH-Node-Id");
  hs.authorization = r.header("Authorization");
  hs.hasOrigin = r.headers().has("Origin");

  std::optional<std::pair<int, std::string>> refusal;
  std::string first;
  {
    std::lock_guard lk(mu_);
    if (!refusals_.empty()) {
      refusal = refusals_.front();
      refusals_.pop_front();
    } else if (refuseAll_) {
      refusal = refuseAll_;
    } else if (!firstMessages_.empty()) {
      first = firstMessages_.front();
      firstMessages_.pop_front();
    } else if (!hs.pairCode.empty()) {
      auto it = codes_.find(hs.pairCode);
      if (it == codes_.end()) {
        refusal.emplace(403, "unknown pairing code");
      } else {
        NodeIdentity issued = it->second;
        codes_.erase(it);
        if (!issued.hubId.empty() && !issued.deviceId.empty() && !issued.deviceToken.empty()) {
          devices_.push_back(issued);
        }
        json::Value env = json::Value::object();
        env["type"] = "paired";
        if (!issued.hubId.empty()) env["hubId"] = issued.hubId;
        if (!issued.deviceId.empty()) env["deviceId"] = issued.deviceId;
        if (!issued.deviceToken.empty()) env["deviceToken"] = issued.deviceToken;
        first = json::encode(env);
      }
    } else {
      bool known = false;
      for (const auto& d : devices_) {
        known = known || (d.hubId == hs.hubId && d.deviceId == hs.deviceId &&
                          hs.authorization == "Node " + d.deviceToken);
      }
      if (known) {
        first = R"({"type":"connected"})";
      } else {
        refusal.emplace(401, "unknown device");
      }
    }
    if (refusal) {
      hs.status = refusal->first;
      handshakes_.push_back(hs);
      cv_.notify_all();
    }
  }
  if (refusal) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(refusal->first);
    (void)w.write(refusal->second);
    return;
  }

  base::http::AcceptOptions opts;
  opts.ws.readLimit = 64u << 20;
  auto accepted = base::http::accept(w, r, opts);
  if (!accepted) {
    std::lock_guard lk(mu_);
    hs.status = 400;
    handshakes_.push_back(hs);
    cv_.notify_all();
    return;
  }
  std::shared_ptr<base::http::WebSocket> ws = *accepted;
  {
    std::lock_guard lk(mu_);
    hs.status = 101;
    handshakes_.push_back(hs);
    open_.push_back(ws);
  }
  if (ws->writeText(stop_, first)) {
    {
      std::lock_guard lk(mu_);
      live_ = ws;
      ++sessions_;
      cv_.notify_all();
    }
    for (;;) {
      auto m = ws->read(stop_);
      if (!m) {
        if (auto cs = ws->closeStatus()) {
          std::lock_guard lk(mu_);
          closeCodes_.push_back(cs->code);
        }
        break;
      }
      onMessage(m->data);
    }
  }
  ws->closeNow();
  std::lock_guard lk(mu_);
  if (live_ == ws) live_.reset();
  std::erase(open_, ws);
  cv_.notify_all();
}

}  // namespace testsupport
