#include "base/http/io_internal.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "base/host.h"

namespace base::http::detail {
namespace {

// A few contexts of one thread each. A connection stays on the thread of its context, so what
// its handlers hand on to each other never wakes another thread, as one context shared by
// several threads would at every step.
struct Pool {
  struct One {
    boost::asio::io_context ctx{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        ctx.get_executor()};
  };
  std::vector<std::unique_ptr<One>> all;
  std::atomic<size_t> next{0};
};

Pool& pool() {
  // Lives for the whole process: its threads are never joined, so it is never destroyed.
  static Pool* p = [] {
    auto* made = new Pool();
    // Half the cores the process may run on (at least two): more would only take turns.
    unsigned n = std::clamp(base::usableCores() / 2, 2u, 4u);
    for (unsigned i = 0; i < n; ++i) made->all.push_back(std::make_unique<Pool::One>());
    for (auto& one : made->all) {
      std::thread([ctx = &one->ctx] {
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
    return made;
  }();
  return *p;
}

}  // namespace

boost::asio::io_context& ioContext() {
  Pool& p = pool();
  return p.all[p.next.fetch_add(1, std::memory_order_relaxed) % p.all.size()]->ctx;
}

}  // namespace base::http::detail
