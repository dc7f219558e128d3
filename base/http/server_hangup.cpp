// The server's hang-up watch: one epoll thread per server learns that a client has gone and
// cancels the context of the request it was waiting for. It never reads or writes a socket.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/http/server_internal.h"

namespace base::http::detail {

Watcher::Watcher() {
  ep_.reset(epoll_create1(EPOLL_CLOEXEC));
  stop_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(ep_.get(), EPOLL_CTL_ADD, stop_.get(), &ev);
}

Watcher::~Watcher() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void Watcher::watch(uint64_t id, int fd, OnHup onHup) {
  {
    std::lock_guard lk(mu_);
    watched_.emplace(id, std::move(onHup));
    // Started with the first connection: a server nobody talks to costs no thread.
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "http: hang-up watcher: start thread: %s\n", e.what());
      }
    }
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  if (epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard lk(mu_);
    watched_.erase(id);
  }
}

void Watcher::unwatch(uint64_t id, int fd) {
  epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lk(mu_);
  watched_.erase(id);
}

void Watcher::loop() {
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(ep_.get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) return;
      CancelFunc cancel;
      {
        std::lock_guard lk(mu_);
        auto it = watched_.find(id);
        if (it == watched_.end()) continue;
        cancel = it->second();
      }
      if (cancel) cancel();
    }
  }
}

}  // namespace base::http::detail
