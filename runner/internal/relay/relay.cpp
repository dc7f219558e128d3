#include "runner/internal/relay/relay.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "base/host.h"
#include "base/http/client.h"
#include "base/http/websocket.h"
#include "base/strings.h"
#include "runner/internal/control/control.h"
#include "runner/internal/relay/relay_internal.h"

namespace runner::relay {

namespace {

// The live session, for AnnounceSleeping; empty between sessions.
std::atomic<std::shared_ptr<relaySession>> currentSession;

// Runs a clean-up on every way out of a scope.
template <typename F>
class Finally {
 public:
  explicit Finally(F fn) : fn_(std::move(fn)) {}
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  ~Finally() { fn_(); }

 private:
  F fn_;
};

}  // namespace

// ---- sockets ----

relaySocket::relaySocket(const base::Context& session) {
  auto [ctx, fire] = base::withCancel(session);
  closed_ = std::move(ctx);
  fire_ = std::move(fire);
}

void relaySocket::close() {
  std::call_once(once_, [this] { fire_(); });
}

// ---- announcements ----

bool providerAnnouncer::shouldSend(const std::string& payload, base::Clock::time_point now) {
  if (payload == last && now - lastSent < resend) return false;
  last = payload;
  lastSent = now;
  return true;
}

envelope helloEnvelope(const Config& cfg, const base::json::Value& providers) {
  envelope e;
  e.Type = "hello";
  e.Name = cfg.Name;
  e.OS = std::string(buildOS());
  e.Arch = std::string(buildArch());
  e.Providers = providers;
  Net net = cfg.SelfNet ? cfg.SelfNet() : Net{};
  e.Net = base::json::Value::object();
  base::json::omitEmpty(e.Net, "mac", net.mac);
  base::json::omitEmpty(e.Net, "bcast", net.bcast);
  return e;
}

base::json::Value providerCapabilities(const base::Context& ctx, const Config& cfg) {
  auto [c, cancel] = base::withTimeout(ctx, kProvidersLimit);
  Finally stop([&] { cancel(); });
  base::http::ClientRequest req;
  req.url = trimOneSlash(cfg.LocalURL) + "/companion/status?fresh=1";
  req.timeout = kProvidersLimit;
  if (!cfg.LocalToken.empty()) req.headers.set("Authorization", "Bearer " + cfg.LocalToken);
  std::string body;
  auto onChunk = [&](std::string_view chunk) -> base::Status {
    size_t room = kProvidersBodyLimit - body.size();
    body.append(chunk.substr(0, room));
    if (chunk.size() > room) return base::fail(base::Error("providers answer too large"));
    return {};
  };
  auto client = cfg.HTTPClient ? cfg.HTTPClient : defaultLocalClient();
  auto got = client->stream(c, req, onChunk);
  base::json::Value empty = base::json::Value::object();
  if (!got || got->status != 200) return empty;
  auto v = base::json::parse(body);
  if (!v || !v->is_object()) return empty;
  auto it = v->find("agents");
  if (it == v->end() || it->is_null()) return empty;
  return canonicalJSON(*it);
}

// ---- the session ----

relaySession::relaySession(const base::Context& parent, Config cfg,
                           std::shared_ptr<base::http::WebSocket> control)
    : cfg_(std::move(cfg)), control_(std::move(control)), tasks_([](std::string_view what) {
        if (what.empty()) {
          fmt::print(stderr, "relay: task failed\n");
        } else {
          fmt::print(stderr, "relay: task failed: {}\n", what);
        }
      }) {
  auto [ctx, cancel] = base::withCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

relaySession::~relaySession() { end(); }

base::Status relaySession::send(const envelope& e) {
  std::string line = encodeEnvelope(e);
  line.push_back('\n');
  std::lock_guard lk(writeMu_);
  return control_->writeText(ctx_, line);
}

void relaySession::registerSocket(const std::string& id, const std::string& path) {
  auto sock = std::make_shared<relaySocket>(ctx_);
  std::shared_ptr<relaySocket> old;
  {
    std::lock_guard lk(socketsMu_);
    auto& slot = sockets_[id];
    old = std::exchange(slot, sock);
  }
  if (old) old->close();
  if (auto s = spawn([this, id, path, sock] { runSocket(id, path, sock); }); !s) {
    // No task will ever serve it: take the entry back and tell the service it is closed.
    dropSocket(id, sock);
    if (cfg_.Log) cfg_.Log(fmt::format("relay: socket {}: {}", id, s.error().message()));
    envelope bye;
    bye.Type = "socket_close";
    bye.ID = id;
    (void)send(bye);
  }
}

void relaySession::runSocket(const std::string& id, const std::string& path,
                             const std::shared_ptr<relaySocket>& sock) {
  std::shared_ptr<base::http::WebSocket> local;
  std::jthread writer;
  Finally finish([&] {
    dropSocket(id, sock);
    if (writer.joinable()) writer.join();
    envelope bye;
    bye.Type = "socket_close";
    bye.ID = id;
    (void)send(bye);
  });

  auto url = localSocketURL(cfg_.LocalURL, path, cfg_.LocalToken);
  if (!url) return;
  base::http::DialOptions opts;
  if (!cfg_.LocalToken.empty()) opts.headers.set("Authorization", "Bearer " + cfg_.LocalToken);
  opts.ws.readLimit = kMaxBody;
  auto dialed = base::http::dial(ctx_, *url, opts);
  if (!dialed) return;
  local = std::move(*dialed);
  // A write to a local side that stopped reading blocks; closing the connection is what frees
  // the writer and the reader once the socket is given up.
  base::CancelRegistration onClosed = sock->closed().onCancel([local] { local->closeNow(); });

  try {
    writer = std::jthread([this, sock, local] {
      for (;;) {
        if (sock->isClosed()) break;
        auto frame = sock->frames.pop(sock->closed());
        if (!frame) break;
        auto type = frame->binary ? base::http::MessageType::binary : base::http::MessageType::text;
        if (!local->write(ctx_, type, frame->data)) {
          sock->close();
          break;
        }
      }
      local->closeNow();
    });
  } catch (const std::system_error& e) {
    if (cfg_.Log) cfg_.Log(fmt::format("relay: socket {}: start writer: {}", id, e.what()));
    return;
  }

  for (;;) {
    auto msg = local->read(ctx_);
    if (!msg) break;
    envelope data;
    data.Type = "socket_data";
    data.ID = id;
    data.Body = base64Encode(msg->data);
    data.Binary = msg->type == base::http::MessageType::binary;
    if (!send(data)) break;
  }
  local->closeNow();
}

void relaySession::writeSocket(const envelope& e) {
  auto data = base64Decode(e.Body);
  if (!data || data->size() > kMaxBody) {
    closeSocket(e.ID);
    return;
  }
  std::shared_ptr<relaySocket> sock;
  {
    std::lock_guard lk(socketsMu_);
    auto it = sockets_.find(e.ID);
    if (it == sockets_.end()) return;
    sock = it->second;
  }
  if (sock->isClosed()) return;
  // Never waits: a socket whose local side lags 512 frames behind is given up.
  if (!sock->frames.tryPush(socketFrame{e.Binary, std::move(*data)})) sock->close();
}

void relaySession::closeSocket(const std::string& id) {
  std::shared_ptr<relaySocket> sock;
  {
    std::lock_guard lk(socketsMu_);
    auto it = sockets_.find(id);
    if (it == sockets_.end()) return;
    sock = it->second;
  }
  sock->close();
}

void relaySession::dropSocket(const std::string& id, const std::shared_ptr<relaySocket>& sock) {
  sock->close();
  std::lock_guard lk(socketsMu_);
  auto it = sockets_.find(id);
  if (it != sockets_.end() && it->second == sock) sockets_.erase(it);
}

void relaySession::closeSockets() {
  std::map<std::string, std::shared_ptr<relaySocket>> taken;
  {
    std::lock_guard lk(socketsMu_);
    taken.swap(sockets_);
  }
  for (auto& [_, sock] : taken) sock->close();
}

size_t relaySession::openSockets() {
  std::lock_guard lk(socketsMu_);
  return sockets_.size();
}

void relaySession::startForward(envelope req) {
  std::string id = req.ID;
  auto s = spawn([this, req = std::move(req)] {
    envelope res = forward(ctx_, cfg_, req);
    (void)send(res);
  });
  if (!s) {
    // The service still gets its answer rather than waiting for one that never comes.
    envelope res;
    res.Type = "response";
    res.ID = std::move(id);
    res.Status = 503;
    res.Body = base64Encode("relay busy: " + s.error().message());
    (void)send(res);
  }
}

base::Status relaySession::announceProviders(std::string firstPayload) {
  return spawn([this, first = std::move(firstPayload)] {
    providerAnnouncer a{first, base::Clock::now(), cfg_.Timing.providerResend};
    for (;;) {
      if (ctx_.waitFor(cfg_.Timing.providerCheck)) return;
      base::json::Value providers = providerCapabilities(ctx_, cfg_);
      if (!a.shouldSend(base::json::encode(providers), base::Clock::now())) continue;
      if (!send(helloEnvelope(cfg_, providers))) return;
    }
  });
}

base::Status relaySession::spawn(std::function<void()> fn) {
  auto s = tasks_.start([fn = std::move(fn)](std::stop_token) { fn(); });
  if (!s) return base::fail(base::wrapf(s.error(), "start relay task: {}"));
  return {};
}

void relaySession::end() {
  cancel_();
  closeSockets();
  control_->closeNow();
  tasks_.joinAll();
}

// ---- one attempt ----

std::pair<Credentials, base::Error> connectOnce(const base::Context& ctx, const Config& cfg,
                                                Credentials creds) {
  auto url = relayURL(cfg.ControlURL);
  if (!url) return {creds, url.error()};

  base::http::DialOptions opts;
  if (std::string_view code = base::trimView(cfg.PairCode); !code.empty()) {
    opts.headers.set("X-FH-Node-Pair", code);
  } else {
    opts.headers.set("X-FH-Node-Hub", creds.HubID);
    opts.headers.set("X-FH-Node-Id", creds.DeviceID);
    opts.headers.set("Authorization", "Node " + creds.DeviceToken);
  }
  opts.ws.readLimit = kControlReadLimit;
  opts.ws.closeTimeout = std::chrono::seconds(1);

  base::http::HandshakeResponse refused;
  auto dialed = base::http::dial(ctx, *url, opts, &refused);
  if (!dialed) {
    if (dialed.error().is(base::http::kWebSocketHandshake) && refused.status != 0) {
      std::string body(
          base::trimView(std::string_view(refused.body).substr(0, kHandshakeBodyLimit)));
      if (refused.status == 401 || refused.status == 403) {
        std::string text = fmt::format("{} by {} ({}): {}", errCredentialsRejected.text(),
                                       cfg.ControlURL, refused.status, body);
        return {creds, base::Error::wrapping(std::move(text), base::Error(errCredentialsRejected))};
      }
      return {creds, base::errorf("control plane rejected node ({}): {}", refused.status, body)};
    }
    return {creds, base::wrapf(dialed.error(), "connect control plane: {}")};
  }
  std::shared_ptr<base::http::WebSocket> control = std::move(*dialed);
  Finally closeControl([&] { control->closeNow(); });

  auto first = control->read(ctx);
  if (!first) return {creds, base::wrapf(first.error(), "read node handshake: {}")};
  auto hs = decodeEnvelope(first->data);
  if (!hs) {
    (void)control->close(1007, "failed to unmarshal JSON");
    return {creds, base::wrapf(hs.error(), "read node handshake: failed to unmarshal JSON: {}")};
  }
  if (hs->Type == "paired") {
    Credentials issued{cfg.ControlURL, hs->HubID, hs->DeviceID, hs->DeviceToken};
    if (!issued.valid()) {
      return {creds, base::Error("control plane returned incomplete node credentials")};
    }
    if (auto s = saveCredentials(cfg.StatePath, issued); !s) {
      return {creds, base::wrapf(s.error(), "save node credentials: {}")};
    }
    creds = std::move(issued);
    if (cfg.Log) cfg.Log(fmt::format("node paired as {}", creds.DeviceID));
  } else if (hs->Type == "connected") {
    if (cfg.Log) cfg.Log(fmt::format("node {} connected", creds.DeviceID));
  } else {
    return {creds, base::errorf("unexpected node handshake {}", base::quote(hs->Type))};
  }

  auto session = std::make_shared<relaySession>(ctx, cfg, control);
  currentSession.store(session);
  Finally endSession([&] {
    auto expected = session;
    currentSession.compare_exchange_strong(expected, nullptr);
    session->end();
  });

  base::json::Value providers = providerCapabilities(session->ctx(), cfg);
  if (auto s = session->send(helloEnvelope(cfg, providers)); !s) {
    return {creds, base::wrapf(s.error(), "send node hello: {}")};
  }
  if (auto s = session->announceProviders(base::json::encode(providers)); !s)
    return {creds, s.error()};

  for (;;) {
    auto msg = control->read(ctx);
    if (!msg) return {creds, msg.error()};
    auto e = decodeEnvelope(msg->data);
    if (!e) {
      (void)control->close(1007, "failed to unmarshal JSON");
      return {creds, base::wrapf(e.error(), "failed to unmarshal JSON: {}")};
    }
    if (e->Type == "request") {
      if (!e->ID.empty()) session->startForward(std::move(*e));
    } else if (e->Type == "socket_open") {
      if (!e->ID.empty()) session->registerSocket(e->ID, e->Path);
    } else if (e->Type == "socket_data") {
      session->writeSocket(*e);
    } else if (e->Type == "socket_close") {
      session->closeSocket(e->ID);
    }
  }
}

// ---- the loop ----

std::shared_ptr<const base::http::Client> defaultLocalClient() {
  static const auto client = [] {
    base::http::ClientOptions o;
    o.timeout = kLocalRequestLimit;
    o.followRedirects = false;
    return std::make_shared<const base::http::Client>(o);
  }();
  return client;
}

void fillDefaults(Config& cfg) {
  if (!cfg.Log) cfg.Log = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
  if (!cfg.HTTPClient) cfg.HTTPClient = defaultLocalClient();
  if (cfg.LocalURL.empty()) cfg.LocalURL = "http://127.0.0.1:7681";
  if (cfg.Name.empty()) cfg.Name = base::hostName();
  if (!cfg.Timing.wait) {
    cfg.Timing.wait = [](const base::Context& ctx, base::Duration d) { return ctx.waitFor(d); };
  }
}

base::Status Run(const base::Context& ctx, Config cfg) {
  fillDefaults(cfg);
  if (cfg.StatePath.empty()) {
    auto p = DefaultStatePath(cfg.Home);
    if (!p) return base::fail(base::wrapf(p.error(), "node state path: {}"));
    cfg.StatePath = *p;
  }
  Credentials creds = loadCredentials(cfg.StatePath).value_or(Credentials{});
  if (base::trimView(cfg.ControlURL).empty()) {
    cfg.ControlURL = creds.valid() ? creds.ControlURL : std::string(control::kDefaultControlURL);
  }
  if (auto u = relayURL(cfg.ControlURL); !u) return base::fail(u.error());
  if (base::trimView(cfg.PairCode).empty() && !creds.valid()) {
    return base::fail(
        base::Error("node is not paired: pass --pair once or restore the node state file"));
  }

  const LinkTiming& t = cfg.Timing;
  base::Duration delay = t.retry;
  for (;;) {
    auto [held, err] = connectOnce(ctx, cfg, creds);
    if (held.valid()) {
      creds = std::move(held);
      cfg.PairCode.clear();
      delay = t.retry;
    }
    if (ctx.done()) return {};
    if (err.is(errCredentialsRejected)) {
      delay = t.rejected;
      cfg.Log(fmt::format(
          "node relay: {} — this pairing is not known there; re-pair from the browser (MOX → "
          "Computer → Connect this computer) or pass --control with the plane that issued it; "
          "retrying in {}",
          err.message(), delayText(delay)));
    } else {
      cfg.Log(fmt::format("node relay disconnected: {}; reconnecting in {}", err.message(),
                          delayText(delay)));
    }
    if (t.wait(ctx, delay)) return {};
    if (delay < t.doublingLimit) delay *= 2;
  }
}

bool AnnounceSleeping() {
  auto session = currentSession.load();
  if (!session) return false;
  envelope e;
  e.Type = "sleeping";
  return session->send(e).has_value();
}

}  // namespace runner::relay
