#pragma once

#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/lookpath.h"

namespace base::proc {

// The program of a command is not on the search path.
inline const ErrorKind& kNotFound = kExecNotFound;
// The process ended with a non-zero status or by a signal.
inline const ErrorKind kExitError{"exit error"};
// The process ended but its output pipes stayed open past the command's wait delay.
inline const ErrorKind kWaitDelay{"exec: WaitDelay expired before I/O complete"};

enum class Stdin {
  kNone,  // /dev/null
  kText,  // Command::stdinText, then end of file
  kPipe,  // Process::writeStdin / closeStdin
};

enum class Output {
  kDiscard,  // /dev/null
  kCapture,  // kept in the Outcome up to Command::captureLimit bytes
  // Each line, without its "\n", to the callback; a last unterminated line too. A line of up to
  // kMaxLineBytes arrives in one call; a longer one in pieces of kMaxLineBytes (the last piece
  // holding the rest), no byte lost, so an endless line never piles up in memory.
  kLines,
  kChunks,  // bytes as they are read, to the callback
};

// The longest line Output::kLines hands on whole.
inline constexpr size_t kMaxLineBytes = 1 << 20;

using OutputCallback = std::function<void(std::string_view)>;

// How long one Process::writeStdin waits for the child to take its input unless its command
// says otherwise.
inline constexpr Duration kStdinTimeout = std::chrono::seconds(30);

struct Command {
  // argv[0] is the program: a name with "/" is used as it is (relative to `dir` when relative),
  // any other name is looked up with base::lookPath. Never a shell line unless the shell is the
  // job.
  std::vector<std::string> argv{};
  // "NAME=value" entries; when a name repeats, the last entry wins. Unset: the current
  // environment, with PWD set to `dir` when `dir` is given.
  std::optional<std::vector<std::string>> env{};
  std::string dir{};  // working folder; empty: the current one

  Stdin stdinMode = Stdin::kNone;
  std::string stdinText{};

  Output stdoutMode = Output::kDiscard;
  Output stderrMode = Output::kDiscard;
  // Standard error goes into the same pipe as standard output, so both keep their relative order;
  // stderrMode and onStderr are then unused.
  bool combineOutput = false;
  // Per stream. Output past it is read and dropped, so the child never blocks on a full pipe.
  size_t captureLimit = 16 << 20;
  // Output past captureLimit ends the whole group at once, instead of being read and dropped
  // until the process ends on its own.
  bool endAtCaptureLimit = false;
  // Called on the process's reader thread, one call at a time, never after wait() returned. A
  // callback must not call wait(). One that throws gets no more output.
  OutputCallback onStdout{};
  OutputCallback onStderr{};

  // The longest one writeStdin waits for the child to take its input (Stdin::kPipe); zero or
  // less: kStdinTimeout.
  Duration stdinTimeout = kStdinTimeout;

  // Zero: none. When it passes, the whole process group is killed.
  Duration timeout{0};
  // How long wait() waits for the output pipes to close after the process ended (children that
  // outlive it may hold them). Zero: until they close, but at most kKilledDrain once the group was
  // killed for a timeout or cancel.
  Duration waitDelay{0};
  // When the process ends, what is left of its group (a background job of a shell, say) is killed
  // with it, so nothing it started holds the output open or runs on untracked.
  bool endGroupAtExit = false;
};

// After a kill, output pipes still held by an escaped descendant are given up after this.
inline constexpr Duration kKilledDrain = std::chrono::seconds(2);

// How a process ended.
struct ExitState {
  bool exited = false;  // by exit(); otherwise by `signal`
  int code = -1;
  int signal = 0;
  bool coreDumped = false;

  bool success() const { return exited && code == 0; }
  // The exit status, or -1 when the process ended by a signal.
  int exitCode() const { return exited ? code : -1; }
  // "exit status 2", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string text() const;
};

// Go's name of a signal: "killed", "terminated", "interrupt", ...; "signal 40" for others.
std::string signalName(int sig);

struct Outcome {
  // Empty on success. Otherwise: the failure to start (kNotFound, a system error), kExitError
  // with ExitState::text() as its message, kWaitDelay, a callback failure, or the context's error
  // when the process was killed for it but still exited with status 0.
  Status status;
  bool started = false;
  ExitState state;
  std::string stdoutText;  // with Output::kCapture (and combined output)
  std::string stderrText;
  bool stdoutTruncated = false;
  bool stderrTruncated = false;
  bool timedOut = false;  // Command::timeout passed and the group was killed
  bool canceled = false;  // the context ended and the group was killed
  bool capped = false;    // output passed captureLimit and the group was killed for it

  bool ok() const { return status.has_value(); }
  // -1 when the process did not start, or ended by a signal.
  int exitCode() const { return started ? state.exitCode() : -1; }
};

// A child process in a process group of its own (its pid is the group id). Ending the group
// (timeout, context, kill()) also ends the descendants that stayed in the group. Where the program
// started its guard (guard.h), the group also ends when the program does.
class Process {
 public:
  static Result<std::unique_ptr<Process>> start(const Context& ctx, Command cmd);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the group when the process was not waited for, then waits.
  ~Process();

  pid_t pid() const { return pid_; }
  pid_t pgid() const { return pid_; }

  // With Stdin::kPipe. Waits until written, one write at a time, at most the command's
  // stdinTimeout; fails once the child has closed its end, and with kClosed once closeStdin ran,
  // also when it runs during the write. A write that runs out of time fails with kTimeout and
  // closes the input: part of `data` may have gone, so nothing written after it could be read
  // whole.
  Status writeStdin(std::string_view data);
  // Never waits for a write in progress.
  void closeStdin();

  // To the whole group; fails once the process was reaped (its pid may then be another's) or
  // released.
  Status signal(int sig);
  Status kill() { return signal(SIGKILL); }

  // Waits for the process to end and its output to be read. Safe to call more than once and from
  // several threads; the result stays valid as long as the Process.
  const Outcome& wait();

  // Lets go of a process meant to outlive this handle (a server that stays up after this program
  // ends, so the guard lets it be): stops reading its output (its pipes close, so its later writes
  // there fail), closes its input, and never kills it; it is reaped in the background once it ends.
  // No callback runs after it returns; signal() fails from then on, since the pid may be given back
  // at any time. Not from an output callback. A no-op once waited for.
  void release();

 private:
  struct Stream;
  Process() = default;
  void readLoop();
  void onContextEnd();
  void onCaptureLimit();

  friend Outcome run(const Context& ctx, Command cmd);

  pid_t pid_ = -1;
  Command cmd_;
  Context parent_;
  std::optional<Context> timeoutCtx_;
  CancelFunc stopTimeout_;
  CancelRegistration cancelReg_;

  // The one write in progress. A flag under a mutex rather than a timed mutex: the race detector
  // of g++ 12 does not see the timed lock and reports its unlock.
  std::mutex stdinTurnMu_;
  std::condition_variable stdinTurnCv_;
  bool stdinWriting_ = false;
  std::mutex stdinMu_;  // guards the three below; never held while waiting
  UniqueFd stdinFd_;    // Stdin::kPipe
  int stdinUsers_ = 0;  // writes working on stdinFd_: it is closed once they are done
  bool stdinClosed_ = false;
  UniqueFd stdinWakeFd_;  // readable once closeStdin ran, so a waiting write sees it

  // Reader-thread state: untouched by others until the thread is joined.
  UniqueFd outFd_;
  UniqueFd errFd_;
  UniqueFd textFd_;  // Stdin::kText
  UniqueFd wakeFd_;
  std::unique_ptr<Stream> out_;
  std::unique_ptr<Stream> err_;
  std::string callbackError_;
  std::jthread reader_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool readerDone_ = true;
  bool reaped_ = false;
  bool groupGone_ = false;
  bool killed_ = false;
  Clock::time_point killedAt_;
  bool timedOut_ = false;
  bool canceled_ = false;
  bool capped_ = false;
  // SIGKILL went to the whole group while its leader was not reaped yet.
  bool groupKilled_ = false;

  std::mutex waitMu_;
  bool waited_ = false;
  Outcome outcome_;
};

// Starts the command and waits for it.
Outcome run(const Context& ctx, Command cmd);

// The search-path look-up that start() uses for a program name without "/".
using base::lookPath;

// Sends `sig` to the process group `pgid`. Ids that would reach more than one group (0, 1, our
// own group, negatives) are refused.
Status killGroup(pid_t pgid, int sig = SIGKILL);

// The current environment as "NAME=value" entries.
std::vector<std::string> currentEnv();
// `env` without the entries whose name (the text before the first "=") is one of `names`,
// compared exactly. Entries without "=" stay; the order is kept.
std::vector<std::string> removeNames(const std::vector<std::string>& env,
                                     const std::vector<std::string>& names);
std::vector<std::string> currentEnvWithout(const std::vector<std::string>& names);

}  // namespace base::proc
