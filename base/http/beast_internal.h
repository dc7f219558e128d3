#pragma once

// Beast glue shared by this folder's .cpp files only.

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <optional>

#include "base/http/http.h"
#include "base/http/net_internal.h"

namespace base::http::detail {

// A response writer of a server that keeps an upgraded connection in its books once the handler
// has returned and left the connection to the I/O threads.
class UpgradeBooks {
 public:
  virtual ~UpgradeBooks() = default;
  // The upgraded connection counts as open until the returned function is called (once, as it
  // closes); `closeNow` ends it when the server closes after its handler has returned.
  virtual std::function<void()> keepUpgraded(std::function<void()> closeNow) = 0;
};

// A blocking, deadline-aware read side of a socket for Beast's synchronous parser.
struct FdStream {
  int fd = -1;
  std::optional<Clock::time_point> deadline;

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = recvSome(fd, static_cast<char*>(b.data()), b.size(), deadline);
      if (!r) {
        ec = r.error().is(kTimeout)
                 ? boost::system::error_code(boost::beast::error::timeout)
                 : boost::system::error_code(boost::asio::error::connection_reset);
        return 0;
      }
      if (*r == 0) ec = boost::asio::error::eof;
      return *r;
    }
    return 0;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

}  // namespace base::http::detail
