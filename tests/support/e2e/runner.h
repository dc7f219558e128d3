#pragma once

// A real fh-runner on a loopback port of its own choosing for the whole-program suites, and the
// calls they make to it. A suite target defines RUNNER_LOCAL_BIN; VEMORA_E2E_RUNNER overrides it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "tests/support/e2e/e2e.h"

namespace testsupport {

inline std::string runnerBin() {
  const char* v = ::getenv("VEMORA_E2E_RUNNER");
  if (v != nullptr && *v != '\0') return v;
#ifdef RUNNER_LOCAL_BIN
  return RUNNER_LOCAL_BIN;
#else
  return "fh-runner";
#endif
}

class RunnerProcess {
 public:
  // Starts the runner with exactly `env` plus its token and a loopback address of port 0; takes
  // the port it bound from its log and waits until it is healthy.
  RunnerProcess(std::vector<std::string> env, std::string token) : token_(std::move(token)) {
    base::proc::Command cmd;
    cmd.argv = {runnerBin()};
    env.push_back("TERMINAL_ADDR=127.0.0.1:0");
    env.push_back("TERMINAL_TOKEN=" + token_);
    cmd.env = std::move(env);
    cmd.stderrMode = base::proc::Output::kLines;
    cmd.onStderr = [this](std::string_view line) {
      int port = boundPort(line);
      if (port == 0) return;
      std::lock_guard lock(mu_);
      if (port_ == 0) port_ = port;
      cv_.notify_all();
    };
    cmd.timeout = std::chrono::seconds(300);
    auto p = base::proc::Process::start(base::Context::background(), std::move(cmd));
    if (!p) {
      ADD_FAILURE() << "start " << runnerBin() << ": " << p.error().message();
      return;
    }
    proc_ = std::move(*p);
    {
      std::unique_lock lock(mu_);
      bool bound = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return port_ != 0; });
      EXPECT_TRUE(bound) << "the runner logged no listen address";
      if (!bound) return;
    }
    healthy_ = waitHealthy();
    EXPECT_TRUE(healthy_) << "the runner did not answer /healthz";
  }

  bool healthy() const { return healthy_; }
  // The runner's own process id; 0 when it did not start.
  pid_t pid() const { return proc_ ? proc_->pid() : 0; }
  int port() const {
    std::lock_guard lock(mu_);
    return port_;
  }
  const std::string& token() const { return token_; }
  std::string httpBase() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string wsBase() const { return "ws://127.0.0.1:" + std::to_string(port()); }
  base::http::Headers bearer() const {
    return base::http::Headers{{"Authorization", "Bearer " + token_}};
  }

  // One request with the token; a transport failure is a test failure and an empty answer.
  base::http::ClientResponse send(const std::string& method, const std::string& path,
                                  std::string body = {}, base::http::Headers extra = {}) const {
    base::http::ClientRequest req;
    req.method = method;
    req.url = httpBase() + path;
    req.headers = bearer();
    for (const auto& [k, v] : extra) req.headers.add(k, v);
    req.body = std::move(body);
    auto r = client_.send(base::Context::background(), req);
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().message());
    return r ? *r : base::http::ClientResponse{};
  }
  // A JSON request whose answer must have status `want`; the parsed answer, or null.
  base::json::Value json(const std::string& method, const std::string& path,
                         const base::json::Value& body, int want) const {
    auto r = send(method, path, body.is_null() ? "" : base::json::encode(body));
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    auto v = base::json::parse(r.body);
    return v ? *v : base::json::Value();
  }

  base::Result<std::shared_ptr<base::http::WebSocket>> dial(
      const std::string& path, base::http::Headers headers,
      base::http::HandshakeResponse* refused = nullptr,
      base::http::WebSocketOptions ws = {}) const {
    base::http::DialOptions o;
    o.headers = std::move(headers);
    o.connectTimeout = std::chrono::seconds(10);
    o.ws = ws;
    return base::http::dial(base::Context::background(), wsBase() + path, o, refused);
  }

 private:
  bool waitHealthy() const {
    for (int i = 0; i < 300; ++i) {
      base::http::ClientRequest req;
      req.url = httpBase() + "/healthz";
      auto r = client_.send(base::Context::background(), req);
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string token_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int port_ = 0;
  bool healthy_ = false;
  std::unique_ptr<base::proc::Process> proc_;
  base::http::Client client_{[] {
    base::http::ClientOptions o;
    o.timeout = std::chrono::seconds(60);
    return o;
  }()};
};

}  // namespace testsupport
