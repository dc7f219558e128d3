#include "base/host.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/strings.h"

namespace base {
namespace {

// The host part of "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address is its own host.
std::string_view hostPart(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view after = hp.substr(close + 1);
    if (!after.empty() && after.front() != ':') return {};
    return hp.substr(1, close - 1);
  }
  size_t c = hp.find(':');
  if (c != std::string_view::npos && hp.find(':', c + 1) == std::string_view::npos) {
    return hp.substr(0, c);
  }
  return hp;
}

}  // namespace

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool loopbackName(std::string_view hostport) {
  std::string_view h = hostPart(hostport);
  if (h.empty()) return false;
  // The names nearly every request carries, without the parse.
  if (h == "127.0.0.1" || h == "::1" || equalFold(h, "localhost")) return true;
  std::string s(h);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
  }
  // A machine with more CPUs than the default mask holds needs a larger one.
  for (int cpus = 2 * CPU_SETSIZE; errno == EINVAL && cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* big = CPU_ALLOC(cpus);
    if (big == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, big);
    const int rc = ::sched_getaffinity(0, size, big);
    const int n = rc == 0 ? CPU_COUNT_S(size, big) : 0;
    CPU_FREE(big);
    if (rc == 0) return static_cast<unsigned>(std::max(n, 1));
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace base
