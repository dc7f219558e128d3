#pragma once

// For the relay's tests: a loopback server in place of the local API, which answers the few
// paths the tests forward to and records what reached it, and the bench every relay test stands
// on.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "runner/internal/relay/relay_internal.h"
#include "tests/support/control/control.h"
#include "tests/support/tempdir.h"

namespace runner::relay::testing {

inline constexpr const char* kToken = "local-token-0123456789abcdef";

struct SeenRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // decoded
  base::http::Headers headers;
  std::string body;
};

class LocalAPI {
 public:
  LocalAPI() {
    auto l = base::http::Listener::listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    port_ = l->port();
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); });
    loop_ =
        std::thread([this, l = std::move(*l)]() mutable { (void)server_->serve(std::move(l)); });
  }
  ~LocalAPI() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (auto& ws : sockets_) ws->closeNow();
      cv_.notify_all();
    }
    server_->close();
    if (loop_.joinable()) loop_.join();
    server_.reset();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void setAgents(base::json::Value agents) {
    std::lock_guard lk(mu_);
    agents_ = std::move(agents);
  }

  std::vector<SeenRequest> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  SeenRequest last() const {
    std::lock_guard lk(mu_);
    return seen_.empty() ? SeenRequest{} : seen_.back();
  }
  size_t count(std::string_view path) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& s : seen_) n += s.path == path;
    return n;
  }

  // Sockets open now, and the targets of every upgrade.
  size_t openSockets() const {
    std::lock_guard lk(mu_);
    return sockets_.size();
  }
  bool waitOpenSockets(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return sockets_.size() == n; });
  }
  std::vector<SeenRequest> upgrades() const {
    std::lock_guard lk(mu_);
    return upgrades_;
  }

 private:
  void serve(base::http::ResponseWriter& w, base::http::Request& r) {
    SeenRequest s{r.method(), r.target(), r.path(), r.headers(), ""};
    if (base::http::isWebSocketUpgrade(r)) {
      serveSocket(w, r, std::move(s));
      return;
    }
    auto body = r.readBody();
    s.body = body ? *body : "";
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
    }
    const std::string& p = r.path();
    auto json = [&](int status, const base::json::Value& v) {
      w.header().set("Content-Type", "application/json");
      w.writeHeader(status);
      (void)w.write(base::json::encodeLine(v));
    };
    if (p == "/healthz") {
      json(200, {{"ok", true}});
    } else if (p == "/companion/status") {
      base::json::Value agents;
      {
        std::lock_guard lk(mu_);
        agents = agents_;
      }
      if (agents.is_null()) {
        json(503, {{"error", "companion_unavailable"}});
      } else {
        json(200, {{"agents", agents}, {"ok", true}});
      }
    } else if (p == "/etag") {
      w.header().set("ETag", "\"v1\"");
      w.header().set("Cache-Control", "no-cache");
      w.header().set("X-Extra", "dropped");
      w.writeHeader(304);
    } else if (p == "/redirect") {
      w.header().set("Location", "/elsewhere");
      w.writeHeader(302);
    } else if (p == "/big") {
      size_t n = std::stoul(r.queryValue("n"));
      w.header().set("Content-Type", "application/octet-stream");
      (void)w.write(std::string(n, 'x'));
    } else if (p == "/empty") {
      w.writeHeader(204);
    } else {
      // Everything else echoes what arrived, behind the token.
      if (r.header("Authorization") != std::string("Bearer ") + kToken) {
        json(401, {{"error", "unauthorized"}});
        return;
      }
      base::json::Value hs = base::json::Value::object();
      for (const auto& [k, v] : r.headers()) hs[k] = v;
      json(200, {{"method", r.method()},
                 {"target", r.target()},
                 {"path", r.path()},
                 {"query", r.rawQuery()},
                 {"body", s.body},
                 {"headers", hs}});
    }
  }

  // An echo: each message comes back with "echo:" in front, of the same type. "/stall/stream"
  // never reads.
  void serveSocket(base::http::ResponseWriter& w, base::http::Request& r, SeenRequest s) {
    {
      std::lock_guard lk(mu_);
      upgrades_.push_back(s);
    }
    base::http::AcceptOptions opts;
    opts.ws.readLimit = 16u << 20;
    auto ws = base::http::accept(w, r, opts);
    if (!ws) return;
    {
      std::lock_guard lk(mu_);
      sockets_.push_back(*ws);
      cv_.notify_all();
    }
    if (r.path() == "/stall/stream") {
      // Takes nothing off the socket, so the peer's writes back up.
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_; });
      return;
    }
    for (;;) {
      auto m = (*ws)->read(base::Context::background());
      if (!m) break;
      if (!(*ws)->write(base::Context::background(), m->type, "echo:" + m->data)) break;
    }
    (*ws)->closeNow();
    std::lock_guard lk(mu_);
    std::erase(sockets_, *ws);
    cv_.notify_all();
  }

  int port_ = 0;
  std::unique_ptr<base::http::Server> server_;
  std::thread loop_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenRequest> seen_;
  std::vector<SeenRequest> upgrades_;
  std::vector<std::shared_ptr<base::http::WebSocket>> sockets_;
  base::json::Value agents_;
  bool stopping_ = false;
};

// The pairing the bench's node file holds and its control service knows.
inline const testsupport::NodeIdentity kDevice{"hub-1", "dev-1", "device-secret-77"};

// A loopback address where nothing listens.
inline std::string closedPortURL() {
  auto l = base::http::Listener::listen("127.0.0.1:0");
  EXPECT_TRUE(l);
  return "http://127.0.0.1:" + std::to_string(l ? l->port() : 1);
}

// A private folder for the node file, the local API's and the control service's stand-ins, and a
// relay configuration that points at them with short retry times.
class RelayBench {
 protected:
  Config config(std::string controlURL = "") const {
    Config c;
    c.ControlURL = controlURL.empty() ? control_.url() : std::move(controlURL);
    c.Name = "test-node";
    c.StatePath = statePath_;
    c.LocalURL = api_.url();
    c.LocalToken = kToken;
    c.SelfNet = [] { return Net{"aa:bb:cc:dd:ee:ff", "192.168.1.255"}; };
    c.Timing.retry = std::chrono::milliseconds(10);
    c.Timing.rejected = std::chrono::milliseconds(50);
    c.Timing.doublingLimit = std::chrono::milliseconds(50);
    return c;
  }

  // Writes the node file for kDevice, saved against `controlURL` (the bench's service when
  // empty), and makes the bench's service know the device.
  void pairedFile(const std::string& controlURL = "") {
    ASSERT_TRUE(
        saveCredentials(statePath_, {controlURL.empty() ? control_.url() : controlURL,
                                     kDevice.hubId, kDevice.deviceId, kDevice.deviceToken}));
    control_.addDevice(kDevice);
  }

  testsupport::TempDir home_{"relay"};
  std::string dir_ = home_.path();
  std::string statePath_ = dir_ + "/.vemora/node.json";
  LocalAPI api_;
  testsupport::ControlService control_;
};

}  // namespace runner::relay::testing
