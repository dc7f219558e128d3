#pragma once

// A loopback stand-in for the runner, for answers the real one never gives: other builds, an
// accepted upgrade, chosen figures. Each test scripts it by path; it records what it was asked.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/http/websocket.h"

namespace testsupport {

class FakeRunner {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };
  // Chooses the answer for each request to a path (the request count for that path is given,
  // from 0).
  using Script = std::function<Answer(int nth)>;

  struct Seen {
    std::string method;
    std::string path;
    std::string authorization;
    // The raw query ("a=1&token=x"), the Content-Type and the body as they came.
    std::string query;
    std::string contentType;
    std::string body;
    bool hasContentType = false;
  };
  // Answers a path itself: streams, WebSocket upgrades, answers without a Content-Type.
  using Raw = std::function<void(base::http::ResponseWriter&, base::http::Request&)>;

  // Listens on "127.0.0.1:0", or on the address given (a test's private 7681).
  explicit FakeRunner(std::string address = "127.0.0.1:0") {
    auto l = base::http::Listener::listen(address);
    if (!l) {
      error_ = l.error().message();
      return;
    }
    address_ = l->address();
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); });
    thread_ =
        std::thread([this, l = std::move(*l)]() mutable { (void)server_->serve(std::move(l)); });
  }
  ~FakeRunner() { stop(); }
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // "127.0.0.1:43567"
  const std::string& address() const { return address_; }

  // Stops answering: the port is free afterwards.
  void stop() {
    if (server_) server_->close();
    if (thread_.joinable()) thread_.join();
  }

  void on(const std::string& path, Script s) {
    std::lock_guard lock(mu_);
    scripts_[path] = std::move(s);
  }
  void always(const std::string& path, Answer a) {
    on(path, [a](int) { return a; });
  }
  void raw(const std::string& path, Raw handler) {
    std::lock_guard lock(mu_);
    raws_[path] = std::move(handler);
  }
  // /healthz with a JSON body of the test's choosing.
  void health(const std::string& json) { always("/healthz", {200, json}); }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int count(const std::string& path) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& s : seen_) n += s.path == path;
    return n;
  }

 private:
  void serve(base::http::ResponseWriter& w, base::http::Request& r) {
    Script script;
    Raw raw;
    int nth = 0;
    Seen seen{r.method(),
              r.path(),
              r.header("Authorization"),
              r.rawQuery(),
              r.header("Content-Type"),
              {},
              r.headers().has("Content-Type")};
    if (r.contentLength() != 0 && !base::http::isWebSocketUpgrade(r)) {
      if (auto b = r.readBody(); b) seen.body = std::move(*b);
    }
    {
      std::lock_guard lock(mu_);
      for (const auto& s : seen_) nth += s.path == r.path();
      seen_.push_back(std::move(seen));
      auto it = scripts_.find(r.path());
      if (it != scripts_.end()) script = it->second;
      auto rit = raws_.find(r.path());
      if (rit != raws_.end()) raw = rit->second;
    }
    if (raw) {
      raw(w, r);
      return;
    }
    if (!script) {
      base::http::notFound(w, r);
      return;
    }
    Answer a = script(nth);
    w.header().set("Content-Type", a.contentType);
    w.writeHeader(a.status);
    (void)w.write(a.body);
  }

  std::string error_;
  std::string address_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, Raw> raws_;
  std::vector<Seen> seen_;
};

}  // namespace testsupport
