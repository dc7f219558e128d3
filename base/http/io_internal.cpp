#include "base/http/io_internal.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <exception>
#include <thread>

namespace base::http::detail {

boost::asio::io_context& ioContext() {
  // Lives for the whole process: its threads are never joined, so it is never destroyed.
  struct Pool {
    boost::asio::io_context ctx;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        ctx.get_executor()};
  };
  static Pool* pool = new Pool();
  static boost::asio::io_context* io = [] {
    auto* ctx = &pool->ctx;
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      std::thread([ctx] {
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "http: i/o thread: %s\n", e.what());
          }
        }
      }).detach();
    }
    return ctx;
  }();
  return *io;
}

}  // namespace base::http::detail
