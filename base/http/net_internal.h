#pragma once

// Socket helpers shared by this folder's .cpp files only; not part of the public interface.

#include <sys/socket.h>
#include <sys/uio.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace base::http::detail {

// The system's text for errno, as Go spells it ("address already in use").
std::string errnoText(int err);

// "ip:port", "[v6]:port"; IPv4-mapped IPv6 addresses as plain IPv4.
std::string formatSockaddr(const sockaddr* sa);
std::string peerAddress(int fd);

void setNonBlocking(int fd);
void setNoDelay(int fd);

// Waits until the fd is readable (or writable); false on timeout. Interrupted by shutdown(2)
// of the socket, which makes it readable.
bool waitFd(int fd, short events, std::optional<Clock::time_point> deadline);

// Sends every byte of the buffers on a non-blocking socket, waiting up to `deadline`.
// kTimeout on a passed deadline, kConnectionGone when the peer went away.
// With `stall`, each wait for the peer to take more also ends once that long has passed
// without progress.
Status sendAll(int fd, std::span<iovec> iov, std::optional<Clock::time_point> deadline,
               Duration stall = Duration::zero());
inline Status sendAll(int fd, std::string_view s, std::optional<Clock::time_point> deadline,
                      Duration stall = Duration::zero()) {
  iovec v{const_cast<char*>(s.data()), s.size()};
  return sendAll(fd, std::span<iovec>(&v, 1), deadline, stall);
}

// Reads what is there (at least one byte) from a non-blocking socket; 0 at end of stream.
Result<size_t> recvSome(int fd, char* buf, size_t n, std::optional<Clock::time_point> deadline);

// Splits "host:port" as Go's net.SplitHostPort does ("[::1]:80" -> "::1", "80").
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// Connects a TCP socket to host:port within the deadline; returns a non-blocking fd.
Result<UniqueFd> dialTcp(std::string_view host, std::string_view port,
                         std::optional<Clock::time_point> deadline, const Context& ctx);

// Copies bytes both ways between two sockets until both directions have ended (an end of
// stream on one side is passed on as a half close), an error, or the context's end.
// `toA`/`toB` are bytes already read that belong to the other side first.
Status splice(int a, int b, std::string toA, std::string toB, const Context& ctx);

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"), cached per second.
std::string_view httpDate();

}  // namespace base::http::detail
