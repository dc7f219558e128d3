#pragma once

// A program started for a whole-program test with its standard error kept line by line, so the
// test can wait for a log line and print the log when it fails.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc/process.h"
#include "tests/support/e2e/e2e.h"

namespace testsupport {

// An environment value that leaves the variable out.
inline constexpr std::string_view kUnset = "<unset>";

class LoggedProcess {
 public:
  // Starts `argv` with exactly `env` (values kUnset left out); the process and its group are
  // killed when this object goes, or after `timeout` at the latest.
  LoggedProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                std::chrono::seconds timeout = std::chrono::seconds(60)) {
    base::proc::Command cmd;
    std::string name = argv.empty() ? "" : argv[0];
    cmd.argv = std::move(argv);
    cmd.env = std::vector<std::string>();
    for (const auto& [k, v] : env) {
      if (v != kUnset) cmd.env->push_back(k + "=" + v);
    }
    cmd.stderrMode = base::proc::Output::kLines;
    cmd.onStderr = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
    cmd.timeout = timeout;
    auto p = base::proc::Process::start(base::Context::background(), std::move(cmd));
    if (!p) {
      ADD_FAILURE() << "start " << name << ": " << p.error().message();
      return;
    }
    proc_ = std::move(*p);
  }
  // The process goes first: its reader thread hands stderr lines to the members below until it
  // has been waited for.
  ~LoggedProcess() { proc_.reset(); }
  LoggedProcess(const LoggedProcess&) = delete;
  LoggedProcess& operator=(const LoggedProcess&) = delete;

  // Waits until a line of the log holds `text`; false when `limit` passes first.
  bool waitLine(std::string_view text,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return holds(text); });
  }
  // The port of the runner's "at http://host:port" line once it is logged; 0 when `limit`
  // passes first.
  int waitBoundPort(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    int port = 0;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if ((port = boundPort(l)) != 0) return true;
      }
      return false;
    });
    return port;
  }
  bool logHas(std::string_view text) const {
    std::lock_guard lock(mu_);
    return holds(text);
  }
  std::string log() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  base::proc::Process& proc() { return *proc_; }

 private:
  bool holds(std::string_view text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<base::proc::Process> proc_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
