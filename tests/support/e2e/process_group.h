#pragma once

// A child of a whole-program desktop test in a process group of its own: standard output read
// line by line (or kept in the error file), standard error kept in a file. The whole group is
// ended when the object goes, so helpers the program started do not outlive the test.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class GroupProcess {
 public:
  // Where the child's standard output goes: read line by line (waitLine), or into the error file.
  enum class Stdout { kLines, kErrFile };

  // Starts `argv` with exactly `env`, standard input /dev/null, standard error appended to
  // `errFile`.
  GroupProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& errFile, Stdout out = Stdout::kLines) {
    int pipe[2] = {-1, -1};
    if (out == Stdout::kLines && ::pipe2(pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, out == Stdout::kLines ? pipe[1] : 2, 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    int rc =
        a.empty() ? EINVAL : ::posix_spawn(&pid_, a[0].c_str(), &fa, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) pid_ = -1;
    if (out != Stdout::kLines) return;
    ::close(pipe[1]);
    if (rc != 0) {
      ::close(pipe[0]);
      return;
    }
    reader_ = std::thread([this, fd = pipe[0]] { read(fd); });
  }
  GroupProcess(const GroupProcess&) = delete;
  GroupProcess& operator=(const GroupProcess&) = delete;

  ~GroupProcess() {
    stop();
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of standard output that satisfies `pred` (the lines before it are gone),
  // waiting at most `timeout`; none once the output has ended or the time is up.
  std::optional<std::string> waitLine(const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!lines_.empty()) {
        std::string l = std::move(lines_.front());
        lines_.pop_front();
        if (pred(l)) return l;
      }
      if (eof_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (lines_.empty()) return std::nullopt;
      }
    }
  }

  // The exit code (128 + the signal when a signal ended it), or none when it did not end in time
  // (it is then ended).
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return std::nullopt;
  }

  // Asks the group to end, and ends it for good once the child is gone or after five seconds.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);  // helpers of the program that outlived it
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void read(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(mu_);
          lines_.push_back(buf.substr(0, nl));
        }
        cv_.notify_all();
        buf.erase(0, nl + 1);
      }
    }
    ::close(fd);
    {
      std::lock_guard lock(mu_);
      eof_ = true;
    }
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool eof_ = false;
};

}  // namespace testsupport
