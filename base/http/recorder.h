#pragma once

// A response writer that keeps the answer in memory, for handler tests and for answers that
// travel by other roads than a socket.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/http/http.h"

namespace base::http {

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return pending_; }
  void writeHeader(int status) override;
  Status write(std::string_view data) override;
  Status flush() override;
  bool canFlush() const override { return flushable_; }
  bool headerWritten() const override { return code_ != 0; }
  int status() const override { return code_; }

  // The status written, 200 when the handler wrote nothing.
  int code() const { return code_ == 0 ? 200 : code_; }
  // The headers as they were when the status was written (the pending ones before).
  const Headers& headers() const { return code_ == 0 ? pending_ : sent_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }
  // Whether canFlush() says yes (it does by default).
  void setFlushable(bool f) { flushable_ = f; }

 private:
  Headers pending_;
  Headers sent_;
  std::string body_;
  int code_ = 0;
  int flushes_ = 0;
  bool flushable_ = true;
};

// A response writer that another thread may read while the handler is still writing, for tests
// of streaming handlers.
class SharedRecorder : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    std::lock_guard l(mu_);
    if (code_ == 0) code_ = status;
  }
  Status write(std::string_view data) override {
    std::lock_guard l(mu_);
    if (code_ == 0) code_ = 200;
    body_ += data;
    return {};
  }
  Status flush() override { return {}; }
  bool headerWritten() const override {
    std::lock_guard l(mu_);
    return code_ != 0;
  }
  int status() const override {
    std::lock_guard l(mu_);
    return code_;
  }
  std::string body() const {
    std::lock_guard l(mu_);
    return body_;
  }
  // Waits, up to about ten seconds, until the body holds `text`.
  bool waitFor(std::string_view text) const {
    for (int i = 0; i < 2000; ++i) {
      if (body().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  Headers headers_;
  std::string body_;
  int code_ = 0;
};

}  // namespace base::http
