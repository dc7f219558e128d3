#include "base/dbus/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/dbus/wire.h"
#include "base/hex.h"

namespace base::dbus {

namespace {

// Descriptors one read can carry; a message with more is refused by the bus anyway.
constexpr size_t kMaxFdsPerRead = 32;
constexpr size_t kMaxAuthLine = 16 << 10;

Error closedError() { return Error(kClosed, "the D-Bus connection is closed"); }

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const Context& ctx, std::string_view address) {
  auto endpoints = parseAddress(address);
  if (!endpoints) return fail(endpoints.error());
  std::unique_ptr<Connection> c(new Connection());
  if (auto s = c->connect(*endpoints); !s) return fail(s.error());
  if (auto s = c->authenticate(ctx); !s) return fail(s.error());
  if (auto s = c->hello(ctx); !s) return fail(s.error());
  return c;
}

Status Connection::connect(const std::vector<Endpoint>& endpoints) {
  Error last;
  for (const Endpoint& e : endpoints) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    size_t room = sizeof sa.sun_path - (e.abstract ? 1 : 0);
    if (e.path.size() >= room) {
      last = errorf("the socket path {} is too long", quote(e.path));
      continue;
    }
    std::memcpy(sa.sun_path + (e.abstract ? 1 : 0), e.path.data(), e.path.size());
    // A path ends in its NUL; an abstract name starts with one.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + e.path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(sysError("socket", errno));
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      last = sysError("connect " + std::string(e.abstract ? "@" : "") + e.path, errno);
      continue;
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return fail(sysError("fcntl", errno));
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail(sysError("eventfd", errno));
    sock_ = std::move(fd);
    wake_ = std::move(wake);
    return {};
  }
  return fail(last);
}

Status Connection::authenticate(const Context& ctx) {
  // The bus learns who we are from the socket itself; EXTERNAL only names the user.
  std::string uid = std::to_string(::geteuid());
  std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + hexEncode(uid) + "\r\n";
  if (auto s = writeAll(ctx, hello, {}); !s) return s;
  auto line = readLine(ctx);
  if (!line) return fail(line.error());
  if (!line->starts_with("OK ")) {
    return fail(hangUp(errorf("the bus refused to authenticate this user: {}", quote(*line))));
  }
  if (auto s = writeAll(ctx, "NEGOTIATE_UNIX_FD\r\n", {}); !s) return s;
  line = readLine(ctx);
  if (!line) return fail(line.error());
  passFds_ = *line == "AGREE_UNIX_FD";
  return writeAll(ctx, "BEGIN\r\n", {});
}

Status Connection::hello(const Context& ctx) {
  auto reply = call(ctx, Message::methodCall(std::string(kBus), std::string(kBusPath),
                                             std::string(kBus), "Hello"));
  if (!reply) return fail(reply.error());
  auto name = Reader(*reply).string();
  if (!name) return fail(name.error());
  name_ = std::move(*name);
  return {};
}

Error Connection::hangUp(Error why) {
  sock_.reset();
  inFds_.clear();
  return why;
}

Status Connection::wait(const Context& ctx, short events) {
  if (ctx.done()) return fail(ctx.err());
  int wake = wake_.get();
  auto reg = ctx.onCancel([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  for (;;) {
    int timeout = -1;
    if (auto d = ctx.deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
      if (left <= 0) return fail(Error(kDeadlineExceeded));
      timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    struct pollfd p[2] = {{sock_.get(), events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("poll", errno));
    }
    if (p[1].revents != 0) {
      uint64_t v;
      (void)!::read(wake, &v, sizeof v);
    }
    if (ctx.done()) return fail(ctx.err());
    if (p[0].revents != 0) return {};
  }
}

Status Connection::writeAll(const Context& ctx, std::string_view data,
                            const std::vector<UniqueFd>& fds) {
  if (closed()) return fail(closedError());
  bool fdsSent = fds.empty();
  while (!data.empty()) {
    struct iovec iov {
      const_cast<char*>(data.data()), data.size()
    };
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    if (!fdsSent) {
      // The descriptors go with the message's first byte.
      control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      struct cmsghdr* h = CMSG_FIRSTHDR(&msg);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      for (size_t i = 0; i < fds.size(); ++i) {
        int fd = fds[i].get();
        std::memcpy(CMSG_DATA(h) + i * sizeof(int), &fd, sizeof fd);
      }
    }
    ssize_t n = ::sendmsg(sock_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (auto w = wait(ctx, POLLOUT); !w) return w;
        continue;
      }
      return fail(hangUp(sysError("write to the bus", errno)));
    }
    fdsSent = true;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status Connection::fill(const Context& ctx) {
  for (;;) {
    if (closed()) return fail(closedError());
    char buf[64 << 10];
    struct iovec iov {
      buf, sizeof buf
    };
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerRead)];
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock_.get(), &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (auto w = wait(ctx, POLLIN); !w) return w;
        continue;
      }
      return fail(hangUp(sysError("read from the bus", errno)));
    }
    for (struct cmsghdr* h = CMSG_FIRSTHDR(&msg); h != nullptr; h = CMSG_NXTHDR(&msg, h)) {
      if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
        inFds_.emplace_back(fd);
      }
    }
    if ((msg.msg_flags & MSG_CTRUNC) != 0) {
      return fail(hangUp(Error("the bus sent more descriptors than one read takes")));
    }
    if (n == 0) return fail(hangUp(Error(kClosed, "the bus closed the connection")));
    in_.append(buf, static_cast<size_t>(n));
    return {};
  }
}

Result<std::string> Connection::readLine(const Context& ctx) {
  for (;;) {
    size_t end = in_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = in_.substr(0, end);
      in_.erase(0, end + 2);
      return line;
    }
    if (in_.size() > kMaxAuthLine) return fail(hangUp(Error("the bus sent an endless line")));
    if (auto s = fill(ctx); !s) return fail(s.error());
  }
}

Result<Message> Connection::readMessage(const Context& ctx) {
  for (;;) {
    if (in_.size() >= kFixedHeader) {
      auto size = messageSize(in_);
      if (!size) return fail(hangUp(size.error()));
      if (in_.size() >= *size) {
        auto d = decode(std::string_view(in_).substr(0, *size));
        in_.erase(0, *size);
        if (!d) return fail(hangUp(d.error()));
        if (d->unixFds > inFds_.size()) {
          return fail(hangUp(Error("a message came without the descriptors it announced")));
        }
        for (uint32_t i = 0; i < d->unixFds; ++i) {
          d->message.fds.push_back(std::move(inFds_.front()));
          inFds_.pop_front();
        }
        return std::move(d->message);
      }
    }
    if (auto s = fill(ctx); !s) return fail(s.error());
  }
}

Result<uint32_t> Connection::send(const Context& ctx, Message m) {
  if (closed()) return fail(closedError());
  if (!m.fds.empty() && !passFds_) {
    return fail(Error("this connection to the bus cannot pass descriptors"));
  }
  if (++serial_ == 0) ++serial_;
  m.serial = serial_;
  auto wire = encode(m);
  if (!wire) return fail(wire.error());
  if (auto s = writeAll(ctx, *wire, m.fds); !s) return fail(s.error());
  return m.serial;
}

Result<Message> Connection::call(const Context& ctx, Message m) {
  auto serial = send(ctx, std::move(m));
  if (!serial) return fail(serial.error());
  for (;;) {
    auto got = readMessage(ctx);
    if (!got) return fail(got.error());
    bool answer = got->type == MessageType::kMethodReturn || got->type == MessageType::kError;
    if (!answer || got->replySerial != *serial) {
      // Answers to calls no one waits for any more are dropped; the rest waits for next().
      if (!answer) {
        if (kept_.size() == kKept) kept_.pop_front();
        kept_.push_back(std::move(*got));
      }
      continue;
    }
    if (got->type == MessageType::kError) {
      std::string text;
      if (got->signature.starts_with('s')) {
        if (auto t = Reader(*got).string()) text = std::move(*t);
      }
      return fail(Error(kErrorReply, got->errorName + (text.empty() ? "" : ": " + text)));
    }
    return std::move(*got);
  }
}

Result<Message> Connection::next(const Context& ctx) {
  if (!kept_.empty()) {
    Message m = std::move(kept_.front());
    kept_.pop_front();
    return m;
  }
  for (;;) {
    auto got = readMessage(ctx);
    if (!got) return fail(got.error());
    if (got->type == MessageType::kMethodReturn || got->type == MessageType::kError) continue;
    return got;
  }
}

Status Connection::addMatch(const Context& ctx, std::string_view rule) {
  Message m =
      Message::methodCall(std::string(kBus), std::string(kBusPath), std::string(kBus), "AddMatch");
  Writer(m).string(rule);
  auto reply = call(ctx, std::move(m));
  if (!reply) return fail(reply.error());
  return {};
}

}  // namespace base::dbus
