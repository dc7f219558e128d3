#include "tests/support/control/control.h"

#include <stdexcept>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/strings.h"
#include "tests/support/loopback_server.h"

namespace testsupport {

namespace json = base::json;

struct ControlService::Server : LoopbackServer {
  using LoopbackServer::LoopbackServer;
};

ControlService::ControlService(std::string basePath) : basePath_(std::move(basePath)) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  stop_ = std::move(ctx);
  cancelStop_ = std::move(cancel);
  server_ = std::make_unique<Server>(
      "control stand-in",
      [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); });
}

ControlService::~ControlService() {
  cancelStop_();
  {
    std::lock_guard lk(mu_);
    for (auto& ws : open_) ws->closeNow();
  }
  server_->close();
}

std::string ControlService::url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port()) + basePath_;
}
int ControlService::port() const { return server_->port(); }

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
  if (!body.empty()) env["body"] = base::base64Encode(body);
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
  if (!data.empty()) env["body"] = base::base64Encode(data);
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
      r.body = base::base64Decode(b->get<std::string>()).value_or("");
    }
    r.raw = *v;
    responses_[id] = std::move(r);
  } else if (type == "socket_data") {
    ControlFrame f;
    f.binary = v->value("binary", false);
    if (auto b = v->find("body"); b != v->end() && b->is_string()) {
      f.data = base::base64Decode(b->get<std::string>()).value_or("");
    }
    frames_[id].push_back(std::move(f));
  } else if (type == "socket_close") {
    ++socketCloses_[id];
  }
  cv_.notify_all();
}

void ControlService::serve(base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.path() == basePath_ + "/api/nodes/connect") {
    serveNode(w, r);
  } else {
    serveHosted(w, r);
  }
}

void ControlService::serveNode(base::http::ResponseWriter& w, base::http::Request& r) {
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

// ---- hosted endpoints ----

json::Value ControlCall::json() const {
  auto v = json::parse(body);
  return v ? *v : json::Value();
}

std::string sseEvent(const json::Value& data) {
  std::string out;
  if (auto t = data.find("type"); t != data.end() && t->is_string()) {
    out += "event: " + t->get<std::string>() + "\n";
  }
  out += "data: " + json::encode(data) + "\n\n";
  return out;
}

LlmStream& LlmStream::event(const json::Value& data) {
  chunks_.push_back(sseEvent(data));
  return *this;
}

LlmStream& LlmStream::raw(std::string text) {
  chunks_.push_back(std::move(text));
  return *this;
}

LlmStream& LlmStream::start(std::string_view model, int inputTokens) {
  json::Value usage = json::Value::object();
  usage["input_tokens"] = inputTokens;
  usage["output_tokens"] = 1;
  json::Value msg = json::Value::object();
  msg["id"] = "msg_test";
  msg["type"] = "message";
  msg["role"] = "assistant";
  msg["model"] = model;
  msg["content"] = json::Value::array();
  msg["usage"] = usage;
  json::Value e = json::Value::object();
  e["type"] = "message_start";
  e["message"] = msg;
  return event(e);
}

namespace {

json::Value blockEvent(std::string_view type, int index) {
  json::Value e = json::Value::object();
  e["type"] = type;
  e["index"] = index;
  return e;
}

}  // namespace

LlmStream& LlmStream::text(int index, const std::vector<std::string>& fragments) {
  json::Value start = blockEvent("content_block_start", index);
  start["content_block"] = json::Value{{"type", "text"}, {"text", ""}};
  event(start);
  for (const auto& f : fragments) {
    json::Value d = blockEvent("content_block_delta", index);
    d["delta"] = json::Value{{"type", "text_delta"}, {"text", f}};
    event(d);
  }
  return event(blockEvent("content_block_stop", index));
}

LlmStream& LlmStream::toolUse(int index, std::string_view id, std::string_view name,
                              const std::vector<std::string>& fragments) {
  json::Value start = blockEvent("content_block_start", index);
  json::Value block = json::Value::object();
  block["type"] = "tool_use";
  block["id"] = id;
  block["name"] = name;
  block["input"] = json::Value::object();
  start["content_block"] = block;
  event(start);
  for (const auto& f : fragments) {
    json::Value d = blockEvent("content_block_delta", index);
    d["delta"] = json::Value{{"type", "input_json_delta"}, {"partial_json", f}};
    event(d);
  }
  return event(blockEvent("content_block_stop", index));
}

LlmStream& LlmStream::stop(std::string_view reason, int outputTokens) {
  json::Value d = json::Value::object();
  d["type"] = "message_delta";
  d["delta"] = json::Value{{"stop_reason", reason}};
  d["usage"] = json::Value{{"output_tokens", outputTokens}};
  event(d);
  return event(json::Value{{"type", "message_stop"}});
}

LlmStream& LlmStream::error(std::string_view message) {
  json::Value err = json::Value::object();
  err["type"] = "api_error";
  if (!message.empty()) err["message"] = message;
  json::Value e = json::Value::object();
  e["type"] = "error";
  e["error"] = err;
  return event(e);
}

std::string LlmStream::body() const {
  std::string out;
  for (const auto& c : chunks_) out += c;
  return out;
}

LlmScript LlmStream::script(bool holdOpen) const {
  LlmScript s;
  s.chunks = chunks_;
  s.holdOpen = holdOpen;
  return s;
}

void ControlService::scriptLlm(LlmScript script) {
  std::lock_guard lk(mu_);
  llm_.push_back(std::move(script));
}

void ControlService::scriptLlmError(int status, std::string body, std::string contentType) {
  LlmScript s;
  s.status = status;
  s.contentType = std::move(contentType);
  s.chunks.push_back(std::move(body));
  scriptLlm(std::move(s));
}

size_t ControlService::llmScriptsLeft() const {
  std::lock_guard lk(mu_);
  return llm_.size();
}

void ControlService::claimRoom(std::string room, std::string holder, std::vector<std::string> paths,
                               int64_t expiresAtMs) {
  std::lock_guard lk(mu_);
  claims_[std::move(room)] = Claim{std::move(holder), std::move(paths), expiresAtMs};
}

void ControlService::releaseRoom(const std::string& room) {
  std::lock_guard lk(mu_);
  claims_.erase(room);
}

void ControlService::setProposals(std::string room, json::Value proposals) {
  std::lock_guard lk(mu_);
  proposals_[std::move(room)] = std::move(proposals);
}

std::vector<json::Value> ControlService::roomPosts(const std::string& room) const {
  std::lock_guard lk(mu_);
  auto it = posts_.find(room);
  return it == posts_.end() ? std::vector<json::Value>{} : it->second;
}

void ControlService::setRecallSource(json::Value items) {
  std::lock_guard lk(mu_);
  recallItems_ = std::move(items);
}

void ControlService::setRecentNotes(json::Value notes) {
  std::lock_guard lk(mu_);
  notes_ = std::move(notes);
}

void ControlService::answerNext(std::string method, std::string path, ControlAnswer answer) {
  std::lock_guard lk(mu_);
  nextAnswers_.emplace_back(std::move(method), std::move(path), std::move(answer));
}

void ControlService::answerAlways(std::string method, std::string path, ControlAnswer answer) {
  std::lock_guard lk(mu_);
  alwaysAnswers_.emplace_back(std::move(method), std::move(path), std::move(answer));
}

void ControlService::clearAnswers() {
  std::lock_guard lk(mu_);
  nextAnswers_.clear();
  alwaysAnswers_.clear();
}

void ControlService::requireToken(std::string token) {
  std::lock_guard lk(mu_);
  requiredToken_ = std::move(token);
}

std::vector<ControlCall> ControlService::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<ControlCall> ControlService::callsTo(std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<ControlCall> out;
  for (const auto& c : calls_) {
    if (c.path == path) out.push_back(c);
  }
  return out;
}

bool ControlService::waitForCalls(size_t n, std::chrono::milliseconds limit) const {
  return waitFor(limit, [&] { return calls_.size() >= n; });
}

namespace {

void answerWith(base::http::ResponseWriter& w, const ControlAnswer& a) {
  if (!a.contentType.empty()) w.header().set("Content-Type", a.contentType);
  w.writeHeader(a.status);
  (void)w.write(a.body);
}

ControlAnswer jsonAnswer(int status, const json::Value& v) {
  return ControlAnswer{status, json::encode(v), "application/json"};
}

ControlAnswer errorAnswer(int status, std::string_view code, std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = code;
  v["message"] = message;
  return jsonAnswer(status, v);
}

}  // namespace

void ControlService::setDiagnosticCode(json::Value code) {
  std::lock_guard lk(mu_);
  diagnosticCode_ = std::move(code);
}

void ControlService::setCtxTree(json::Value contexts) {
  std::lock_guard lk(mu_);
  ctxTree_ = std::move(contexts);
}

json::Value ControlService::ctxTree() const {
  std::lock_guard lk(mu_);
  return ctxTree_;
}

std::vector<ControlService::CtxNote> ControlService::ctxNotes() const {
  std::lock_guard lk(mu_);
  return ctxNotes_;
}

bool ControlService::waitForCtxNotes(size_t n, std::chrono::milliseconds limit) const {
  return waitFor(limit, [&] { return ctxNotes_.size() >= n; });
}

std::optional<ControlAnswer> ControlService::serveCtx(const ControlCall& call,
                                                      std::string_view path) {
  constexpr std::string_view kCtx = "/api/ctx/";
  if (!path.starts_with(kCtx)) return std::nullopt;
  std::vector<std::string> parts = base::split(path.substr(kCtx.size()), '/');
  auto body = json::parse(call.body);
  auto str = [&](const char* key) -> std::string {
    if (!body || !body->is_object() || !body->contains(key) || !(*body)[key].is_string()) return "";
    return (*body)[key].get<std::string>();
  };
  auto made = [](const char* member, const std::string& id) {
    json::Value v = json::Value::object();
    v[member] = json::Value{{"id", id}};
    return jsonAnswer(200, v);
  };
  std::lock_guard lk(mu_);
  if (parts.size() == 1 && parts[0] == "tree" && call.method == "GET") {
    json::Value v = json::Value::object();
    v["contexts"] = ctxTree_;
    return jsonAnswer(200, v);
  }
  if (parts.size() == 1 && parts[0] == "recall-source" && call.method == "GET") {
    json::Value v = json::Value::object();
    v["items"] = recallItems_;
    return jsonAnswer(200, v);
  }
  if (call.method != "POST") return std::nullopt;
  if (parts.size() == 1 && parts[0] == "contexts") {
    std::string id = "ctx-" + std::to_string(++ctxIds_);
    ctxTree_.push_back(
        json::Value{{"id", id}, {"name", str("name")}, {"groups", json::Value::array()}});
    return made("context", id);
  }
  if (parts.size() == 1 && parts[0] == "groups") {
    std::string id = "grp-" + std::to_string(++ctxIds_);
    for (auto& c : ctxTree_) {
      if (c.value("id", "") == str("contextId")) {
        c["groups"].push_back(
            json::Value{{"id", id}, {"name", str("name")}, {"topics", json::Value::array()}});
        return made("group", id);
      }
    }
    return errorAnswer(404, "not_found", "no such context");
  }
  if (parts.size() == 1 && parts[0] == "topics") {
    std::string id = "top-" + std::to_string(++ctxIds_);
    for (auto& c : ctxTree_) {
      for (auto& g : c["groups"]) {
        if (g.value("id", "") == str("groupId")) {
          g["topics"].push_back(json::Value{{"id", id}, {"title", str("title")}});
          return made("topic", id);
        }
      }
    }
    return errorAnswer(404, "not_found", "no such group");
  }
  if (parts.size() == 3 && parts[0] == "topics" && parts[2] == "sessions") {
    return made("session", "ses-" + std::to_string(++ctxIds_));
  }
  if (parts.size() == 3 && parts[0] == "sessions" && parts[2] == "note") {
    auto session = base::http::unescape(parts[1]);
    ctxNotes_.push_back(CtxNote{session ? *session : parts[1], body ? *body : json::Value()});
    cv_.notify_all();
    return jsonAnswer(200, json::Value{{"ok", true}});
  }
  return std::nullopt;
}

void ControlService::serveHosted(base::http::ResponseWriter& w, base::http::Request& r) {
  ControlCall call;
  call.method = r.method();
  call.path = r.rawPath();
  call.query = r.rawQuery();
  call.headers = r.headers();
  auto body = r.readBody();
  call.body = body ? *body : std::string();

  std::optional<ControlAnswer> fixed;
  bool unauthorized = false;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(call);
    cv_.notify_all();
    for (auto it = nextAnswers_.begin(); it != nextAnswers_.end(); ++it) {
      if (std::get<0>(*it) == call.method && std::get<1>(*it) == call.path) {
        fixed = std::get<2>(*it);
        nextAnswers_.erase(it);
        break;
      }
    }
    if (!fixed) {
      for (const auto& [m, p, a] : alwaysAnswers_) {
        if (m == call.method && p == call.path) {
          fixed = a;
          break;
        }
      }
    }
    unauthorized =
        !requiredToken_.empty() && call.headers.get("Authorization") != "Bearer " + requiredToken_;
  }
  if (fixed) {
    if (fixed->delay.count() > 0) {
      auto until = std::chrono::steady_clock::now() + fixed->delay;
      while (!r.context().done() && !stop_.done() && std::chrono::steady_clock::now() < until)
        (void)stop_.waitFor(std::chrono::milliseconds(20));
    }
    answerWith(w, *fixed);
    return;
  }

  std::string_view path = call.path;
  if (!path.starts_with(basePath_)) {
    base::http::notFound(w, r);
    return;
  }
  path.remove_prefix(basePath_.size());

  // The room's segment of "/api/rooms/{room}/<what>".
  std::string room, what;
  constexpr std::string_view kRooms = "/api/rooms/";
  if (path.starts_with(kRooms)) {
    std::string_view rest = path.substr(kRooms.size());
    auto slash = rest.find('/');
    if (slash != std::string_view::npos && slash > 0) {
      auto name = base::http::unescape(rest.substr(0, slash));
      if (name) {
        room = *name;
        what = std::string(rest.substr(slash + 1));
      }
    }
  }
  if (path.starts_with("/api/ctx/")) {
    if (unauthorized) {
      answerWith(w, errorAnswer(401, "unauthorized", "missing or unknown service token"));
      return;
    }
    if (auto a = serveCtx(call, path)) {
      answerWith(w, *a);
    } else {
      base::http::notFound(w, r);
    }
    return;
  }
  if (path == "/api/diagnostic" && call.method == "POST") {
    json::Value v = json::Value::object();
    {
      std::lock_guard lk(mu_);
      v["code"] = diagnosticCode_;
    }
    answerWith(w, jsonAnswer(200, v));
    return;
  }
  bool known = (path == "/api/llm/stream" && call.method == "POST") ||
               (path == "/api/llm/complete" && call.method == "POST") ||
               (path == "/api/notes/recent" && call.method == "GET") ||
               (!room.empty() && what == "post" && call.method == "POST") ||
               (!room.empty() && what == "proposals" && call.method == "GET");
  if (!known) {
    base::http::notFound(w, r);
    return;
  }
  if (unauthorized) {
    answerWith(w, errorAnswer(401, "unauthorized", "missing or unknown service token"));
    return;
  }

  if (path == "/api/llm/stream") {
    serveLlm(w, r);
    return;
  }
  if (path == "/api/llm/complete") {
    std::optional<ControlAnswer> next;
    {
      std::lock_guard lk(mu_);
      if (!completions_.empty()) {
        next = std::move(completions_.front());
        completions_.pop_front();
      }
    }
    answerWith(w, next ? *next : errorAnswer(500, "unscripted", "no scripted answer left"));
    return;
  }
  if (path == "/api/notes/recent") {
    json::Value v = json::Value::object();
    {
      std::lock_guard lk(mu_);
      v["notes"] = notes_;
    }
    answerWith(w, jsonAnswer(200, v));
    return;
  }
  if (what == "proposals") {
    json::Value v = json::Value::object();
    {
      std::lock_guard lk(mu_);
      auto it = proposals_.find(room);
      v["proposals"] = it == proposals_.end() ? json::Value::array() : it->second;
    }
    answerWith(w, jsonAnswer(200, v));
    return;
  }
  // A post.
  auto posted = json::parse(call.body);
  if (!posted || !posted->is_object()) {
    answerWith(w, errorAnswer(400, "bad_request", "the body is not a JSON object"));
    return;
  }
  ControlAnswer a;
  {
    std::lock_guard lk(mu_);
    if (auto it = claims_.find(room); it != claims_.end()) {
      json::Value v = json::Value::object();
      v["error"] = "claimed";
      v["holder"] = it->second.holder;
      v["paths"] = it->second.paths;
      v["expiresAt"] = it->second.expiresAt;
      a = jsonAnswer(409, v);
    } else {
      posts_[room].push_back(*posted);
      cv_.notify_all();
      a = jsonAnswer(200, json::Value{{"ok", true}});
    }
  }
  answerWith(w, a);
}

void ControlService::scriptComplete(ControlAnswer answer) {
  std::lock_guard lk(mu_);
  completions_.push_back(std::move(answer));
}

void ControlService::scriptCompletion(std::string_view text) {
  json::Value part = json::Value::object();
  part["type"] = "text";
  part["text"] = std::string(text);
  json::Value v = json::Value::object();
  v["content"] = json::Value::array({part});
  scriptComplete(ControlAnswer{200, json::encode(v)});
}

size_t ControlService::completionsLeft() const {
  std::lock_guard lk(mu_);
  return completions_.size();
}

void ControlService::serveLlm(base::http::ResponseWriter& w, base::http::Request& r) {
  std::optional<LlmScript> script;
  {
    std::lock_guard lk(mu_);
    if (!llm_.empty()) {
      script = std::move(llm_.front());
      llm_.pop_front();
    }
  }
  if (!script) {
    answerWith(w, errorAnswer(500, "unscripted", "no scripted answer left"));
    return;
  }
  if (!script->contentType.empty()) w.header().set("Content-Type", script->contentType);
  w.writeHeader(script->status);
  if (!w.flush()) return;
  for (const auto& chunk : script->chunks) {
    if (!w.write(chunk) || !w.flush()) return;
  }
  if (script->holdOpen) {
    while (!r.context().done() && !stop_.done()) (void)r.context().waitFor(20ms);
  }
}

}  // namespace testsupport
