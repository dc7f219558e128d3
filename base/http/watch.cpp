#include "base/http/watch.h"

#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/http/io_internal.h"

namespace base::http {

namespace net = boost::asio;
using boost::system::error_code;

struct Watch::Impl : std::enable_shared_from_this<Watch::Impl> {
  explicit Impl(net::io_context& on) : io(on) {}
  ~Impl() {
    for (auto& fd : fds) fd->close();
  }
  net::io_context& io;
  net::strand<net::io_context::executor_type> strand{net::make_strand(io)};
  std::vector<std::unique_ptr<detail::EdgeFd>> fds;  // strand only, as below
  net::steady_timer timer{strand};
  std::vector<bool> waiting;                         // per descriptor: a wait is queued on it
  std::function<void()> ready;                       // the latest arm()'s step, until it runs
  std::function<void(Result<std::string>)> reading;  // the latest read()'s step
  bool readQueued = false;
  bool woken = false;  // a wake-up cancelled the read under way
  uint64_t timed = 0;  // the generation of the latest later()
  bool stopped = false;

  // On the strand: the armed step, once.
  void fire() {
    if (stopped || !ready) return;
    auto step = std::move(ready);
    ready = nullptr;
    step();
  }

  // On the strand: a wait on every descriptor from `from` on. One wait a descriptor at a time:
  // a wait still queued from an earlier arm serves this one too, rather than piling up on a
  // descriptor that seldom turns readable (the close wake-up).
  void waitOn(size_t from) {
    for (size_t i = from; i < fds.size(); ++i) {
      if (waiting[i]) continue;
      waiting[i] = true;
      fds[i]->wait([self = shared_from_this(), i](error_code ec, size_t) {
        net::dispatch(self->strand, [self, i, ec] {
          self->waiting[i] = false;
          if (!ec) self->readable();
        });
      });
    }
  }

  // On the strand: a descriptor turned readable.
  void readable() {
    if (stopped) return;
    if (reading && readQueued) {
      // The read ends empty-handed: the owner looks at what woke it.
      woken = true;
      fds[0]->cancel();
      return;
    }
    fire();
  }

  void read(size_t max, std::function<void(Result<std::string>)> done) {
    if (stopped || fds.empty()) return;
    reading = std::move(done);
    if (!readQueued) {
      readQueued = true;
      fds[0]->readString(max, [self = shared_from_this()](error_code ec, std::string data) {
        net::dispatch(self->strand, [self, ec, data = std::move(data)]() mutable {
          self->readDone(ec, std::move(data));
        });
      });
    }
    waitOn(1);
  }

  void readDone(error_code ec, std::string data) {
    readQueued = false;
    const bool wake = std::exchange(woken, false);
    if (stopped || !reading) return;
    auto step = std::move(reading);
    reading = nullptr;
    if (ec == net::error::operation_aborted) {
      if (wake) step(std::string());
      return;
    }
    if (ec == net::error::eof || ec == error_code(EIO, boost::system::system_category())) {
      return step(fail(Error(kEOF)));
    }
    if (ec) return step(fail(Error(fmt::format("watch: read: {}", ec.message()))));
    step(std::move(data));
  }
};

net::io_context& detail::contextOf(const Watch::Impl& impl) { return impl.io; }

Result<std::shared_ptr<Watch>> Watch::open(std::vector<UniqueFd> fds,
                                           const std::shared_ptr<Watch>& near) {
  auto impl = std::make_shared<Impl>(near ? near->impl_->io : detail::ioContext());
  for (UniqueFd& fd : fds) {
    error_code ec;
    auto e = detail::EdgeFd::open(impl->io, fd.release(), ec);
    if (!e) return fail(Error(fmt::format("watch: {}", ec.message())));
    impl->fds.push_back(std::move(e));
    impl->waiting.push_back(false);
  }
  return std::make_shared<Watch>(std::move(impl));
}

Watch::Watch(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watch::~Watch() { stop(); }

void Watch::arm(std::function<void()> ready) {
  net::dispatch(impl_->strand, [impl = impl_, ready = std::move(ready)]() mutable {
    if (impl->stopped) return;
    impl->ready = std::move(ready);
    impl->waitOn(0);
  });
}

void Watch::read(size_t max, std::function<void(Result<std::string>)> done) {
  net::dispatch(impl_->strand, [impl = impl_, max, done = std::move(done)]() mutable {
    impl->read(max, std::move(done));
  });
}

void Watch::post(std::function<void()> step) { net::post(impl_->strand, std::move(step)); }

void Watch::later(Duration d, std::function<void()> step) {
  net::dispatch(impl_->strand, [impl = impl_, d, step = std::move(step)]() mutable {
    if (impl->stopped) return;
    uint64_t gen = ++impl->timed;
    impl->timer.expires_after(d);
    impl->timer.async_wait([impl, gen, step = std::move(step)](error_code ec) {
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
    impl->reading = nullptr;
    impl->timer.cancel();
    for (auto& fd : impl->fds) fd->close();
  });
}

}  // namespace base::http
