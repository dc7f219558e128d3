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
  explicit Impl(net::io_context& on) : io(on) {}
  net::io_context& io;
  net::strand<net::io_context::executor_type> strand{net::make_strand(io)};
  std::vector<std::unique_ptr<net::posix::stream_descriptor>> fds;  // strand only, as below
  std::vector<pollfd> polled;
  net::steady_timer timer{strand};
  std::vector<bool> waiting;    // per descriptor: a wait is queued on it
  std::function<void()> ready;  // the latest arm()'s step, until it runs
  uint64_t timed = 0;           // the generation of the latest later()
  bool stopped = false;

  // On the strand: the armed step, once.
  void fire() {
    if (stopped || !ready) return;
    auto step = std::move(ready);
    ready = nullptr;
    step();
  }

  // On the strand: `step` runs at the next readiness.
  void wait(std::function<void()> step, bool look) {
    if (stopped) return;
    ready = std::move(step);
    // One wait a descriptor at a time: a wait still queued from an earlier arm serves this one
    // too, rather than piling up on a descriptor that seldom turns readable (the close wake-up).
    for (size_t i = 0; i < fds.size(); ++i) {
      if (waiting[i]) continue;
      waiting[i] = true;
      fds[i]->async_wait(net::posix::stream_descriptor::wait_read,
                         [self = shared_from_this(), i](boost::system::error_code ec) {
                           self->waiting[i] = false;
                           if (!ec) self->fire();
                         });
    }
    // The reactor reports readiness as it changes: what was readable before the wait was queued
    // may raise no new event. A step that read until nothing was left saw all of that, and what
    // comes later raises an event before this thread next waits for one.
    if (look && ::poll(polled.data(), polled.size(), 0) > 0) {
      net::post(strand, [self = shared_from_this()] { self->fire(); });
    }
  }
};

net::io_context& detail::contextOf(const Watch::Impl& impl) { return impl.io; }

Result<std::shared_ptr<Watch>> Watch::open(std::vector<UniqueFd> fds,
                                           const std::shared_ptr<Watch>& near) {
  auto impl = std::make_shared<Impl>(near ? near->impl_->io : detail::ioContext());
  try {
    for (UniqueFd& fd : fds) {
      auto sd = std::make_unique<net::posix::stream_descriptor>(impl->strand);
      sd->assign(fd.get());
      const int taken = fd.release();
      impl->fds.push_back(std::move(sd));
      impl->polled.push_back({taken, POLLIN, 0});
      impl->waiting.push_back(false);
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
    impl->wait(std::move(ready), true);
  });
}

void Watch::rearm(std::function<void()> ready) {
  net::dispatch(impl_->strand, [impl = impl_, ready = std::move(ready)]() mutable {
    impl->wait(std::move(ready), false);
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
    impl->ready = nullptr;
    impl->timer.cancel();
    for (auto& sd : impl->fds) {
      boost::system::error_code ignored;
      sd->close(ignored);
    }
  });
}

}  // namespace base::http
