#pragma once

// A program running in a pseudo terminal, and the environment every terminal program gets.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/pty/pty.h"

namespace runner::terminal {

// What a live session drives its program through.
class PtySession {
 public:
  virtual ~PtySession() = default;
  // Ends the program (if it still runs) and waits for it; every call returns the first result.
  virtual base::Status Close() = 0;
  // The exit status once the program has been waited for and ended by itself.
  virtual std::pair<int, bool> ExitCode() const = 0;
  // 0 when there is no process.
  virtual int Pid() const = 0;
  // The program's output; an error (kEOF included) is the end of it.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual base::Status Resize(uint16_t rows, uint16_t cols) = 0;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  // As Read and Write without waiting: 0 when nothing can be read or written now.
  virtual base::Result<size_t> ReadNow(std::span<char> buf) = 0;
  virtual base::Result<size_t> WriteNow(std::string_view data) = 0;
  // Descriptors that turn readable when output waits or the session closes, for the pump to
  // wait on; the caller closes them once a read reports the end.
  virtual base::Result<std::vector<base::UniqueFd>> WatchFds() const = 0;
};

class Session : public PtySession {
 public:
  explicit Session(std::unique_ptr<base::pty::Pty> pty) : pty_(std::move(pty)) {}

  base::Status Close() override;
  std::pair<int, bool> ExitCode() const override;
  int Pid() const override;
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Status Resize(uint16_t rows, uint16_t cols) override;
  base::Result<size_t> Write(std::string_view data) override;
  base::Result<size_t> ReadNow(std::span<char> buf) override { return pty_->readNow(buf); }
  base::Result<size_t> WriteNow(std::string_view data) override { return pty_->writeNow(data); }
  base::Result<std::vector<base::UniqueFd>> WatchFds() const override { return pty_->watchFds(); }

 private:
  std::unique_ptr<base::pty::Pty> pty_;
};

// What a read of everything a program has ready got: the bytes at the front of the buffer, and
// whether the output has ended after them.
struct ReadyOutput {
  size_t bytes = 0;
  bool ended = false;
};
// Reads without waiting until the program has nothing more ready or the buffer is full: a
// program that prints fast then costs one wake-up per buffer instead of one per read.
ReadyOutput readReady(PtySession& sess, std::span<char> buf);

// Runs the program with its arguments in a new pseudo terminal. An empty folder keeps the
// runner's; an absent environment means the runner's own. Either way the program gets
// withTerminalEnv of it.
base::Result<std::unique_ptr<Session>> Start(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::string& dir,
                                             const std::optional<std::vector<std::string>>& env);

// The environment without the runner's secrets, with TERM, COLORTERM and LANG defaults for
// names the list does not set (LANG only when no locale variable is set).
std::vector<std::string> withTerminalEnv(const std::vector<std::string>& env);

}  // namespace runner::terminal
