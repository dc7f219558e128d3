#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/http/net_internal.h"
#include "base/http/server.h"

namespace base::http {

namespace {

Result<UniqueFd> bindListen(const sockaddr* sa, socklen_t len, bool dualStack,
                            std::string_view given) {
  UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errorf("listen tcp {}: socket: {}", given, detail::errnoText(errno)));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6) {
    int v6only = dualStack ? 0 : 1;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd.get(), sa, len) != 0) {
    return fail(errorf("listen tcp {}: bind: {}", given, detail::errnoText(errno)));
  }
  if (::listen(fd.get(), 4096) != 0) {
    return fail(errorf("listen tcp {}: listen: {}", given, detail::errnoText(errno)));
  }
  return fd;
}

}  // namespace

Result<Listener> Listener::listen(std::string_view address) {
  auto hp = detail::splitHostPort(address);
  if (!hp) return fail(wrap(hp.error(), "listen tcp"));
  auto& [host, port] = *hp;
  int portNum = 0;
  if (port.empty()) {
    portNum = 0;
  } else {
    bool digits = port.find_first_not_of("0123456789") == std::string::npos;
    if (digits && port.size() <= 5) {
      portNum = std::stoi(port);
    } else {
      servent* se = getservbyname(port.c_str(), "tcp");
      if (se == nullptr) return fail(errorf("listen tcp: lookup tcp/{}: unknown port", port));
      portNum = ntohs(static_cast<uint16_t>(se->s_port));
    }
    if (portNum > 65535) return fail(errorf("listen tcp: address {}: invalid port", port));
  }

  Result<UniqueFd> fd = fail(Error("no address"));
  if (host.empty()) {
    // Every interface: dual-stack IPv6 when the system has it, else IPv4.
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    in6.sin6_port = htons(static_cast<uint16_t>(portNum));
    if (UniqueFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0))) {
      fd = bindListen(reinterpret_cast<sockaddr*>(&in6), sizeof in6, true, address);
    } else {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_ANY);
      in.sin_port = htons(static_cast<uint16_t>(portNum));
      fd = bindListen(reinterpret_cast<sockaddr*>(&in), sizeof in, false, address);
    }
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    std::string portText = std::to_string(portNum);
    int rc = getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
    if (rc != 0) {
      return fail(errorf("listen tcp {}: lookup {}: {}", address, host,
                         rc == EAI_NONAME ? "no such host" : gai_strerror(rc)));
    }
    // IPv4 first, as Go prefers it for a name that has both.
    const addrinfo* pick = nullptr;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    if (pick == nullptr) pick = res;
    // An IPv4-mapped IPv6 address cannot be bound on an IPv6-only socket: it is that IPv4 address.
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    if (pick->ai_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      std::memcpy(&in.sin_addr, &in6->sin6_addr.s6_addr[12], sizeof in.sin_addr);
      in.sin_port = in6->sin6_port;
      fd = bindListen(reinterpret_cast<sockaddr*>(&in), sizeof in, false, address);
    } else {
      fd = bindListen(pick->ai_addr, pick->ai_addrlen, false, address);
    }
    freeaddrinfo(res);
  }
  if (!fd) return fail(fd.error());

  Listener l;
  l.fd_ = std::move(*fd);
  detail::setNonBlocking(l.fd_.get());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(l.fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    l.port_ = ntohs(in6->sin6_port);
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    l.address_ = fmt::format("[{}]:{}", buf, l.port_);
  } else {
    l.port_ = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    l.address_ = detail::formatSockaddr(sa);
  }
  return l;
}

Result<Listener> Listener::listenUnix(const std::string& path) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sun.sun_path) {
    return fail(errorf("listen unix {}: invalid socket path", path));
  }
  std::memcpy(sun.sun_path, path.data(), path.size());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errorf("listen unix {}: socket: {}", path, detail::errnoText(errno)));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    return fail(errorf("listen unix {}: bind: {}", path, detail::errnoText(errno)));
  }
  if (::listen(fd.get(), 4096) != 0) {
    return fail(errorf("listen unix {}: listen: {}", path, detail::errnoText(errno)));
  }
  Listener l;
  detail::setNonBlocking(fd.get());
  l.fd_ = std::move(fd);
  l.address_ = path;
  return l;
}

void Listener::close() { fd_.reset(); }

}  // namespace base::http
