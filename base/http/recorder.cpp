#include "base/http/recorder.h"

namespace base::http {

void ResponseRecorder::writeHeader(int status) {
  if (code_ != 0) return;
  code_ = status;
  sent_ = pending_;
}

Status ResponseRecorder::write(std::string_view data) {
  if (code_ == 0) {
    if (!pending_.has("Content-Type") && !data.empty()) {
      pending_.set("Content-Type", "text/plain; charset=utf-8");
    }
    writeHeader(200);
  }
  body_.append(data);
  return {};
}

Status ResponseRecorder::flush() {
  if (code_ == 0) writeHeader(200);
  ++flushes_;
  return {};
}

}  // namespace base::http
