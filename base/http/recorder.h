#pragma once

// A response writer that keeps the answer in memory, for handler tests and for answers that
// travel by other roads than a socket.

#include <string>
#include <string_view>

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

}  // namespace base::http
