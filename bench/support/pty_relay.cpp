// The peer of the terminal benchmarks: a plain reader of a pseudo terminal behind a loopback TCP
// port. Each connection gets the program in a pseudo terminal of its own; bytes go both ways
// untouched until either side ends.
//
//   bench_pty_relay PORT PROGRAM [ARGS...]   (listens on 127.0.0.1:PORT)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

bool writeAll(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, static_cast<size_t>(n));
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

[[noreturn]] void relay(int conn, char** argv) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) ::_exit(1);
  if (pid == 0) {
    ::close(conn);
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  pollfd fds[2] = {{conn, POLLIN, 0}, {master, POLLIN, 0}};
  char buf[65536];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0 || !writeAll(fds[1 - i].fd, buf, n)) {
        ::kill(pid, SIGHUP);
        ::_exit(0);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_pty_relay PORT PROGRAM [ARGS...]\n");
    return 2;
  }
  ::signal(SIGCHLD, SIG_IGN);
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 128) != 0) {
    std::perror("bench_pty_relay: listen");
    return 1;
  }
  for (;;) {
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) continue;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::fork() == 0) {
      ::close(l);
      relay(c, argv + 2);
    }
    ::close(c);
  }
}
