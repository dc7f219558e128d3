#include "base/http/watch.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/http/io_internal.h"

namespace base::http {

namespace net = boost::asio;

struct Watch::Impl : std::enable_shared_from_this<Watch::Impl> {
  net::io_context& io = detail::ioContext();
  net::strand<net::io_context::executor_type> strand{net::make_strand(io)};
  std::vector<std::unique_ptr<net::posix::stream_descriptor>> fds;  // strand only, as below
  std::vector<pollfd> polled;
  net::steady_timer timer{strand};
  uint64_t armed = 0;  // the generation of the latest arm()
  uint64_t timed = 0;  // the generation of the latest later()
  bool stopped = false;

  // On the strand: the first completion of this generation runs `ready`.
  void wait(std::function<void()> ready) {
    if (stopped) return;
    uint64_t gen = ++armed;
    auto run = [self = shared_from_this(), gen, ready = std::move(ready)] {
      if (self->stopped || gen != self->armed) return;
      ++self->armed;  // once
      ready();
    };
    for (auto& sd : fds) {
      sd->async_wait(net::posix::stream_descriptor::wait_read, [run](boost::system::error_code ec) {
        if (!ec) run();
      });
    }
    // The reactor reports readiness as it changes: what was readable before the wait was queued
    // may raise no new event.
    if (::poll(polled.data(), polled.size(), 0) > 0) net::post(strand, run);
  }
};

net::io_context& detail::contextOf(const Watch::Impl& impl) { return impl.io; }

Result<std::shared_ptr<Watch>> Watch::open(std::vector<UniqueFd> fds) {
  auto impl = std::make_shared<Impl>();
  try {
    for (UniqueFd& fd : fds) {
      auto sd = std::make_unique<net::posix::stream_descriptor>(impl->strand);
      sd->assign(fd.get());
      const int taken = fd.release();
      impl->fds.push_back(std::move(sd));
      impl->polled.push_back({taken, POLLIN, 0});
    }
  } catch (const std::exception& e) {
    return fail(Error(fmt::format("watch: {}", e.what())));
  }
  return std::make_shared<Watch>(std::move(impl));
}

Watch::Watch(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watch::~Watch() { stop(); }

void Watch::arm(std::function<void()> ready) {
  net::dispatch(impl_->strand, [impl = impl_, ready = std::move(ready)]() mutable {
    impl->wait(std::move(ready));
  });
}

void Watch::post(std::function<void()> step) { net::post(impl_->strand, std::move(step)); }

void Watch::later(Duration d, std::function<void()> step) {
  net::dispatch(impl_->strand, [impl = impl_, d, step = std::move(step)]() mutable {
    if (impl->stopped) return;
    uint64_t gen = ++impl->timed;
    impl->timer.expires_after(d);
    impl->timer.async_wait([impl, gen, step = std::move(step)](boost::system::error_code ec) {
      if (ec || impl->stopped || gen != impl->timed) return;
      step();
    });
  });
}

void Watch::stop() {
  net::dispatch(impl_->strand, [impl = impl_] {
    if (impl->stopped) return;
    impl->stopped = true;
    impl->timer.cancel();
    for (auto& sd : impl->fds) {
      boost::system::error_code ignored;
      sd->close(ignored);
    }
  });
}

}  // namespace base::http
