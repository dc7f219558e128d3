// The request body as the handler reads it: straight off the socket through Beast's parser, in
// the handler's own buffer, within the server's read time-out and minimum rate and its size
// limit. The first read sends "100 Continue" when the client waits for it.

#include <fmt/format.h>

#include <boost/beast/http/read.hpp>
#include <exception>

#include "base/http/server_internal.h"

namespace base::http::detail {

Result<size_t> ConnBody::read(std::span<char> out) {
  if (failed_) return fail(*failed_);
  if (parser_.is_done()) return size_t{0};
  auto now = Clock::now();
  std::optional<Clock::time_point> until = deadline_;
  if (readTimeout_.count() > 0) {
    auto t = now + readTimeout_;
    if (!until || t < *until) until = t;
  }
  // The moment what has come so far falls below the minimum average rate.
  std::optional<Clock::time_point> rateDue;
  if (minRate_ > 0) {
    if (!started_) started_ = now;
    auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(total_) / static_cast<double>(minRate_)));
    rateDue = *started_ + std::max(std::chrono::duration_cast<Clock::duration>(rateGrace_), earned);
    if (now >= *rateDue) return tooSlow();
    if (!until || *rateDue < *until) until = rateDue;
  }
  if (expectContinue_) {
    expectContinue_ = false;
    if (writer_ == nullptr || !writer_->headerWritten()) {
      if (auto s = detail::sendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n", until); !s) {
        return fail(s.error());
      }
    }
  }
  for (;;) {
    auto& body = parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    error_code ec;
    stream_.deadline = until;
    std::optional<Error> thrown;
    try {
      bhttp::read_some(stream_, buf_, parser_, ec);
    } catch (const std::exception& e) {
      // Beast throws on a trailer field too large for its tables.
      thrown = errorf("read body: {}", e.what());
    }
    stream_.deadline.reset();
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t n = out.size() - parser_.get().body().size;
    if (ec == beast::error::timeout && rateDue && Clock::now() >= *rateDue) return tooSlow();
    if (ec || thrown) {
      Error e =
          thrown                        ? *thrown
          : ec == beast::error::timeout ? Error(kTimeout, "read body: i/o timeout")
          : ec == net::error::eof || ec == bhttp::error::partial_message
              ? Error(kEOF, "unexpected EOF")
              : Error::wrapping(fmt::format("read body: {}", ec.message()), Error(kConnectionGone));
      failed_ = e;
      if (writer_) writer_->forceClose();
      return fail(e);
    }
    if (n > 0 || parser_.is_done()) {
      total_ += n;
      if (limit_ > 0 && total_ > limit_) {
        failed_ = Error(kBodyTooLarge);
        if (writer_) writer_->forceClose();
        return fail(*failed_);
      }
      return n;
    }
  }
}

Result<size_t> ConnBody::tooSlow() {
  failed_ = Error(kTimeout, fmt::format("read body: slower than {} bytes/s", minRate_));
  if (writer_) writer_->forceClose();
  return fail(*failed_);
}

}  // namespace base::http::detail
