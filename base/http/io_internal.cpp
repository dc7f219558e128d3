#include "base/http/io_internal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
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

namespace {

using boost::asio::detail::epoll_reactor;

// Asio keeps its epoll set and a descriptor's registered events to itself; an explicit
// instantiation may name private members, and hands them out through these.
template <class Tag, typename Tag::type M>
struct Reach {
  friend typename Tag::type member(Tag) { return M; }
};
struct EpollSet {
  using type = int epoll_reactor::*;
  friend type member(EpollSet);
};
struct Registered {
  using type = uint32_t epoll_reactor::descriptor_state::*;
  friend type member(Registered);
};
template struct Reach<EpollSet, &epoll_reactor::epoll_fd_>;
template struct Reach<Registered, &epoll_reactor::descriptor_state::registered_events_>;

static_assert(std::is_same_v<boost::asio::detail::reactor, epoll_reactor>);

// A socket's registration also asks for news of the peer's end, kept among the events the
// reactor re-registers with (it adds EPOLLOUT to them once a write has to wait).
bool watchPeerEnd(epoll_reactor& reactor, int fd, epoll_reactor::per_descriptor_data data) {
  uint32_t& events = data->*member(Registered{});
  epoll_event ev{};
  ev.events = events | EPOLLRDHUP;
  ev.data.ptr = data;
  if (::epoll_ctl(reactor.*member(EpollSet{}), EPOLL_CTL_MOD, fd, &ev) != 0) return false;
  events = ev.events;
  return true;
}

}  // namespace

std::unique_ptr<EdgeFd> EdgeFd::open(boost::asio::io_context& io, int fd,
                                     boost::system::error_code& ec) {
  ec = {};
  const int flags = ::fcntl(fd, F_GETFL);
  struct stat st {};
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || ::fstat(fd, &st) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    ::close(fd);
    return nullptr;
  }
  auto& reactor = boost::asio::use_service<Reactor>(io);
  reactor.init_task();
  std::unique_ptr<EdgeFd> e(new EdgeFd(reactor, fd, S_ISSOCK(st.st_mode)));
  if (int err = reactor.register_descriptor(fd, e->data_); err != 0) {
    ec = boost::system::error_code(err, boost::system::system_category());
    reactor.cleanup_descriptor_data(e->data_);
    ::close(fd);
    e->fd_ = -1;
    return nullptr;
  }
  if (e->socket_) e->endShows_ = watchPeerEnd(reactor, fd, e->data_);
  return e;
}

EdgeFd::~EdgeFd() { close(); }

void EdgeFd::start(int kind, Op* op) {
  // The operation lives until its completion runs, which is never inside this call.
  starting_ = true;
  reactor_.start_op(kind, fd_, data_, op, false, true);
  starting_ = false;
}

namespace {

// The reactor keeps the events of its latest news of a descriptor in the descriptor's record
// while the operations it runs from that news perform.
struct ReadyEvents : boost::asio::detail::scheduler_operation {
  static uint32_t of(const boost::asio::detail::scheduler_operation* record) {
    return record->*(&ReadyEvents::task_result_);
  }
};

}  // namespace

uint32_t EdgeFd::lastEvents() const {
  if (data_ == nullptr) return 0;
  // The record is a scheduler operation underneath (a base Asio keeps to itself).
  return ReadyEvents::of((const boost::asio::detail::scheduler_operation*)data_);
}

void EdgeFd::cancel() {
  if (fd_ >= 0) reactor_.cancel_ops(fd_, data_);
}

void EdgeFd::close() {
  if (fd_ < 0) return;
  // Removed from the epoll set outright: another descriptor of the same open file (a copy the
  // caller keeps) would otherwise keep it there.
  reactor_.deregister_descriptor(fd_, data_, false);
  ::close(fd_);
  reactor_.cleanup_descriptor_data(data_);
  fd_ = -1;
}

char* EdgeFd::scratch() {
  // Only the bytes a read brings are ever touched.
  thread_local std::unique_ptr<char[]> buf(new char[kScratch]);
  return buf.get();
}

}  // namespace base::http::detail
