#pragma once

// Reading the runner's Server-Sent Events answers in whole-program tests, whole or as they come.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/json.h"
#include "tests/support/e2e/runner.h"

namespace testsupport {

struct Event {
  std::string name;
  std::string data;  // decoded JSON string
};

// Splits a Server-Sent Events body into its events; false when a frame is not ours.
inline bool parseEvents(std::string_view body, std::vector<Event>* out) {
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find("\n\n", at);
    if (end == std::string_view::npos) return false;
    std::string_view frame = body.substr(at, end - at);
    at = end + 2;
    constexpr std::string_view kEvent = "event: ", kData = "\ndata: ";
    size_t nl = frame.find(kData);
    if (!frame.starts_with(kEvent) || nl == std::string_view::npos) return false;
    auto v = base::json::parse(frame.substr(nl + kData.size()));
    if (!v || !v->is_string()) return false;
    out->push_back(
        {std::string(frame.substr(kEvent.size(), nl - kEvent.size())), v->get<std::string>()});
  }
  return true;
}

// A stream read on a thread of its own, whose pieces a test can wait for.
class Follower {
 public:
  Follower(const RunnerProcess& runner, const std::string& path) {
    thread_ = std::thread([this, &runner, path] {
      base::http::Client client;
      base::http::ClientRequest req;
      req.url = runner.httpBase() + path;
      req.headers = runner.bearer();
      auto r = client.stream(
          base::Context::background(), req,
          [this](std::string_view chunk) -> base::Status {
            std::lock_guard lock(mu_);
            body_ += chunk;
            cv_.notify_all();
            return {};
          },
          [this](const base::http::ClientResponse& head) -> base::Status {
            std::lock_guard lock(mu_);
            status_ = head.status;
            contentType_ = head.headers.get("Content-Type");
            cv_.notify_all();
            return {};
          });
      std::lock_guard lock(mu_);
      ended_ = true;
      ok_ = r.has_value();
      cv_.notify_all();
    });
  }
  ~Follower() {
    if (thread_.joinable()) thread_.join();
  }
  bool waitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return body_.find(text) != std::string::npos || ended_;
    }) && body_.find(text) != std::string::npos;
  }
  // The whole body once the stream has ended.
  std::string finish() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_; }))
        << "the stream did not end";
    EXPECT_TRUE(ok_);
    return body_;
  }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string contentType() {
    std::lock_guard lock(mu_);
    return contentType_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;
  std::string contentType_;
  int status_ = 0;
  bool ended_ = false;
  bool ok_ = false;
  std::thread thread_;
};

}  // namespace testsupport
