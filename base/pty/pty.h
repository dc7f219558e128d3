#pragma once

// Pseudo terminals: a command started on the slave side in a session and process group of its
// own, driven through the master side. Reads and writes block only in poll(), which close() can
// wake, so one thread may read while another writes, resizes or closes.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace base::pty {

struct Size {
  uint16_t rows = 24;
  uint16_t cols = 80;
};

struct Command {
  // A path, or a name looked up on the PATH of this process.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // The working folder; empty keeps this process's.
  std::string dir;
  // NAME=value entries; absent gives the child this process's environment.
  std::optional<std::vector<std::string>> env;
  // The terminal's size before the first resize.
  Size size;
};

// How the child ended, once it has been waited for.
struct ExitStatus {
  // True when it exited by itself; `code` is then its exit status.
  bool exited = false;
  int code = 0;
  // The signal that ended it, when one did.
  int signal = 0;
};

// The program name looked up the way the child would run it: a name with a "/" as it is, any
// other name with base::lookPath on this process's PATH (empty and relative entries are not
// searched). Errors read "exec: "name": executable file not found in $PATH".
Result<std::string> lookPath(std::string_view program);

class Pty {
 public:
  // Opens a pseudo terminal and starts the command on it. The child is the leader of a new
  // session whose controlling terminal is the slave; no descriptor of this process leaks into it.
  // A program that cannot be run, or a folder that cannot be entered, is reported here.
  static Result<std::unique_ptr<Pty>> start(const Command& cmd);

  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  // Closes as close() does.
  ~Pty();

  // Up to buf.size() bytes of the program's output. kEOF once every holder of the slave side
  // has gone (the program ended) or after close().
  Result<size_t> read(std::span<char> buf);
  // Writes all of `data` as the program's input. kClosed after close().
  Result<size_t> write(std::string_view data);
  // As read and write, without waiting: 0 when nothing can be read or written now.
  Result<size_t> readNow(std::span<char> buf);
  Result<size_t> writeNow(std::string_view data);
  // Copies of the master and of close()'s wake-up, for a caller that waits for either to be
  // readable on its own; the caller closes them. While a copy of the master is open the program
  // keeps its terminal, so close them once a read reports the end.
  Result<std::vector<UniqueFd>> watchFds() const;
  // Sets the terminal's size; the program receives SIGWINCH.
  Status resize(uint16_t rows, uint16_t cols);
  Result<Size> size() const;

  // The child's process id (also its process group and session id).
  pid_t pid() const { return pid_; }

  // Waits for the child to end by itself, without closing anything.
  Result<ExitStatus> wait();
  // The status once the child has been waited for.
  std::optional<ExitStatus> exitStatus() const;

  // Once: closes the master (the terminal hangs up), kills the child's process group, waits for
  // the child. Every call returns the result of that first one: an error only when waiting
  // failed.
  Status close();

 private:
  Pty(UniqueFd master, pid_t pid);
  // One read that does not wait, under a shared hold of fdMu_.
  Result<size_t> readLocked(std::span<char> buf);
  // Waits in poll() until the master is ready for `events` or close() wakes it; false on wake.
  bool waitReady(short events);
  // Collects the exit status; with `block`, first waits for the child to end.
  Status reap(bool block);

  UniqueFd master_;
  UniqueFd wake_;  // an eventfd that close() makes readable to end every poll()
  pid_t pid_;
  // Held shared by reads, writes and resizes while they use master_; exclusively to close it.
  mutable std::shared_mutex fdMu_;
  std::atomic<bool> closing_{false};
  std::once_flag closeOnce_;
  Status closeResult_;
  mutable std::mutex waitMu_;
  std::optional<ExitStatus> status_;
  std::optional<Error> waitErr_;
};

}  // namespace base::pty
