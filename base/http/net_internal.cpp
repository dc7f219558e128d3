#include "base/http/net_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/http/http.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace base::http::detail {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = toLowerASCII(s[0]);
  return s;
}

std::string formatSockaddr(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  if (sa->sa_family == AF_UNIX) return "@";
  return "";
}

std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return formatSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

namespace {

int msUntil(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

}  // namespace

bool waitFd(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = msUntil(deadline);
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) {
      if (deadline && Clock::now() >= *deadline) return false;
      continue;
    }
    if (errno != EINTR) return true;  // let the following call report the failure
  }
}

Status sendAll(int fd, std::span<iovec> iov, std::optional<Clock::time_point> deadline,
               Duration stall) {
  size_t i = 0;
  while (i < iov.size()) {
    if (iov[i].iov_len == 0) {
      ++i;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov.data() + i;
    msg.msg_iovlen = std::min<size_t>(iov.size() - i, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto until = deadline;
        if (stall.count() > 0) {
          auto stalled = Clock::now() + stall;
          if (!until || stalled < *until) until = stalled;
        }
        if (!waitFd(fd, POLLOUT, until)) return fail(Error(kTimeout, "i/o timeout"));
        continue;
      }
      return fail(
          Error::wrapping(fmt::format("write: {}", errnoText(errno)), Error(kConnectionGone)));
    }
    size_t left = static_cast<size_t>(n);
    while (left > 0 && i < iov.size()) {
      if (left >= iov[i].iov_len) {
        left -= iov[i].iov_len;
        iov[i].iov_len = 0;
        ++i;
      } else {
        iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
        iov[i].iov_len -= left;
        left = 0;
      }
    }
  }
  return {};
}

Result<size_t> recvSome(int fd, char* buf, size_t n, std::optional<Clock::time_point> deadline) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFd(fd, POLLIN, deadline)) return fail(Error(kTimeout, "i/o timeout"));
      continue;
    }
    return fail(Error::wrapping(fmt::format("read: {}", errnoText(errno)), Error(kConnectionGone)));
  }
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view a) {
  auto missing = [&] { return fail(errorf("address {}: missing port in address", a)); };
  if (a.starts_with("[")) {
    size_t close = a.find(']');
    if (close == std::string_view::npos)
      return fail(errorf("address {}: missing ']' in address", a));
    if (close + 1 >= a.size() || a[close + 1] != ':') return missing();
    return std::pair{std::string(a.substr(1, close - 1)), std::string(a.substr(close + 2))};
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return missing();
  std::string_view host = a.substr(0, colon);
  if (host.find(':') != std::string_view::npos) {
    return fail(errorf("address {}: too many colons in address", a));
  }
  return std::pair{std::string(host), std::string(a.substr(colon + 1))};
}

Result<UniqueFd> dialTcp(std::string_view host, std::string_view port,
                         std::optional<Clock::time_point> deadline, const Context& ctx) {
  std::string addr = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                              : fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host), p(port);
  int rc = getaddrinfo(h.c_str(), p.c_str(), &hints, &res);
  if (rc != 0) return fail(errorf("dial tcp {}: lookup {}: {}", addr, host, gai_strerror(rc)));
  Error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      last = errorf("dial tcp {}: socket: {}", addr, errnoText(errno));
      continue;
    }
    int r = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      // Short waits so that the context is noticed soon after it ends.
      for (;;) {
        if (ctx.done()) {
          freeaddrinfo(res);
          return fail(wrapf(ctx.err(), "dial tcp {}: {}", addr));
        }
        auto slice = Clock::now() + std::chrono::milliseconds(50);
        bool last_slice = deadline && *deadline <= slice;
        if (waitFd(fd.get(), POLLOUT, last_slice ? deadline : std::optional(slice))) break;
        if (last_slice) {
          freeaddrinfo(res);
          return fail(Error(kTimeout, fmt::format("dial tcp {}: i/o timeout", addr)));
        }
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
      errno = err;
    }
    if (r == 0) {
      freeaddrinfo(res);
      setNoDelay(fd.get());
      return fd;
    }
    last = errorf("dial tcp {}: connect: {}", addr, errnoText(errno));
  }
  freeaddrinfo(res);
  return fail(last);
}

Status splice(int a, int b, std::string toA, std::string toB, const Context& ctx) {
  UniqueFd wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd) return fail(sysError("eventfd", errno));
  const int wake = wakeFd.get();
  auto reg = ctx.onCancel([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });
  struct Dir {
    int from, to;
    std::string buf;
    size_t off = 0;
    bool eof = false;   // nothing more will come from `from`
    bool shut = false;  // `to` has been half-closed
  };
  Dir dirs[2] = {{b, a, std::move(toA)}, {a, b, std::move(toB)}};
  Status result;
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    bool allDone = true;
    for (auto& d : dirs) {
      if (d.eof && d.off >= d.buf.size() && !d.shut) {
        ::shutdown(d.to, SHUT_WR);
        d.shut = true;
      }
      allDone = allDone && d.shut;
    }
    if (allDone) break;
    pollfd p[3];
    int n = 0;
    short evA = 0, evB = 0;
    for (int i = 0; i < 2; ++i) {
      auto& d = dirs[i];
      if (d.shut) continue;
      if (d.off < d.buf.size()) {
        (d.to == a ? evA : evB) |= POLLOUT;
      } else if (!d.eof) {
        (d.from == a ? evA : evB) |= POLLIN;
      }
    }
    if (evA) p[n++] = {a, evA, 0};
    if (evB) p[n++] = {b, evB, 0};
    p[n++] = {wake, POLLIN, 0};
    int r = ::poll(p, static_cast<nfds_t>(n), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      result = fail(sysError("poll", errno));
      break;
    }
    if (p[n - 1].revents & POLLIN) {
      result = fail(ctx.err());
      break;
    }
    bool failed = false;
    for (auto& d : dirs) {
      if (d.shut) continue;
      if (d.off < d.buf.size()) {
        ssize_t w = ::send(d.to, d.buf.data() + d.off, d.buf.size() - d.off, MSG_NOSIGNAL);
        if (w > 0) {
          d.off += static_cast<size_t>(w);
          if (d.off == d.buf.size()) {
            d.buf.clear();
            d.off = 0;
          }
        } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          failed = true;
        }
      } else if (!d.eof) {
        d.buf.resize(kChunk);
        ssize_t got = ::recv(d.from, d.buf.data(), kChunk, 0);
        if (got > 0) {
          d.buf.resize(static_cast<size_t>(got));
        } else {
          d.buf.clear();
          if (got == 0) {
            d.eof = true;
          } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            failed = true;
          }
        }
      }
    }
    if (failed) break;  // one side reset: nothing more can be carried either way
  }
  reg.release();
  return result;
}

std::string_view httpDate() {
  thread_local time_t cachedSec = 0;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now != cachedSec || text.empty()) {
    text = formatHTTPDate(now);
    cachedSec = now;
  }
  return text;
}

}  // namespace base::http::detail
