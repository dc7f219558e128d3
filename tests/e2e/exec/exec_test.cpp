// Starts the built runner and runs commands through /workspaces/{id}/exec over a real socket:
// output arrives while the command runs, the exit marker comes last, and a secret reaches the
// child without showing in the runner's log.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/proc/process.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/eventually.h"
#include "tests/support/process_state.h"

namespace {

constexpr const char* kToken = "e2e-exec-token-0123456789abcdef0123456789abcdef0123456789ab";

std::string runnerBin() {
  const char* v = ::getenv("VEMORA_E2E_RUNNER");
  return v != nullptr && *v != '\0' ? v : RUNNER_BIN;
}

// A plain TCP connection to 127.0.0.1; reads with a bound.
struct Conn {
  base::UniqueFd fd;
  explicit Conn(int port) {
    fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& s) const { (void)::write(fd.get(), s.data(), s.size()); }
  // Reads until `text` has arrived or the stream ends.
  bool readUntil(std::string& got, std::string_view text) const {
    char buf[4096];
    while (got.find(text) == std::string::npos) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
};

class ExecE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "exec-e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = *base::fs::realPath(tmpl);
    ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/home"));
    ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/ws/proj"));
    base::proc::Command cmd;
    cmd.argv = {runnerBin()};
    cmd.env = std::vector<std::string>{
        "PATH=/usr/bin:/bin",
        "HOME=" + dir_ + "/home",
        "TERMINAL_ADDR=127.0.0.1:0",
        "TERMINAL_TOKEN=" + std::string(kToken),
        "WORKSPACES_DIR=" + dir_ + "/ws",
        "STAY_AWAKE_PATH=" + dir_ + "/awake.json",
    };
    cmd.stdoutMode = base::proc::Output::kLines;
    cmd.stderrMode = base::proc::Output::kLines;
    auto keep = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
      log_ += "\n";
      if (port_ == 0) port_ = testsupport::boundPort(line);
      cv_.notify_all();
    };
    cmd.onStdout = keep;
    cmd.onStderr = keep;
    cmd.timeout = std::chrono::seconds(60);
    auto p = base::proc::Process::start(base::Context::background(), std::move(cmd));
    ASSERT_TRUE(p) << p.error().message();
    proc_ = std::move(*p);
    // The runner logs the port it bound once its listener is up.
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return port_ != 0; }))
        << "runner did not listen\n"
        << log_;
  }
  void TearDown() override {
    if (proc_) {
      (void)proc_->signal(SIGTERM);
      proc_->wait();
    }
    (void)base::fs::removeAll(dir_);
  }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  static std::string request(const std::string& body) {
    return "POST /workspaces/proj/exec HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           std::string(kToken) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<base::proc::Process> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
};

TEST_F(ExecE2E, StreamsAndKeepsTheSecretOutOfTheLog) {
  Conn c(port_);
  ASSERT_GE(c.fd.get(), 0);
  c.send(request(
      R"({"cmd": "echo first; while [ ! -f go ]; do sleep 0.02; done; printf '%s' \"$SEKRET\"", )"
      R"("secrets": {"SEKRET": "hunter2-e2e-value"}})"));
  std::string got;
  ASSERT_TRUE(c.readUntil(got, "first\n")) << got;
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(got.find("[exit"), std::string::npos);  // the command is still running
  { std::ofstream(dir_ + "/ws/proj/go") << "x"; }
  ASSERT_TRUE(c.readUntil(got, "[exit 0]\n")) << got;
  EXPECT_NE(got.find("hunter2-e2e-value"), std::string::npos);
  EXPECT_EQ(log().find("hunter2-e2e-value"), std::string::npos) << log();
}

// A background job the command leaves does not hold the answer: it ends with the shell's own
// status, at once, and the job is ended with it.
TEST_F(ExecE2E, ABackgroundJobEndsWithTheShell) {
  for (std::string tail : {"", "; exit 5"}) {
    SCOPED_TRACE(tail);
    Conn c(port_);
    ASSERT_GE(c.fd.get(), 0);
    c.send(request(R"({"cmd": "sleep 100036 & echo bg=$!)" + tail + R"("})"));
    std::string got;
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.readUntil(got, tail.empty() ? "[exit 0]\n" : "[exit 5]\n")) << got;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
    size_t at = got.find("bg=");
    ASSERT_NE(at, std::string::npos) << got;
    pid_t bg = std::stoi(got.substr(at + 3));
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::processEnded(bg); })) << bg;
  }
}

}  // namespace
