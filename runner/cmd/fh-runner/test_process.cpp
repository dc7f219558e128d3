#include "runner/cmd/fh-runner/test_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace fhrunner::testing {
namespace {

// Variables the entry and the lanes printer read: a test states each one it wants.
constexpr std::array<std::string_view, 14> kEntryVars = {"VEMORA_ASKPASS=",
                                                         "VEMORA_ASKPASS_ADDR=",
                                                         "VEMORA_ASKPASS_NONCE=",
                                                         "TERMINAL_ADDR=",
                                                         "RUNNER_LOG_FILE=",
                                                         "WORKSPACE_DIR=",
                                                         "CLAUDE_BIN=",
                                                         "CODEX_BIN=",
                                                         "ANTIGRAVITY_BIN=",
                                                         "GEMINI_BIN=",
                                                         "AGENT_DRIVER=",
                                                         "LANES_FILE=",
                                                         "LOCAL_LLM_",
                                                         "CLOUD_LLM_"};

}  // namespace

std::string runnerPath() {
  if (const char* dir = std::getenv("VEMORA_BUILD_DIR"); dir && *dir) {
    return std::string(dir) + "/runner/cmd/fh-runner/fh-runner";
  }
  // Run by hand: the program is built beside the test.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fh-runner").string();
}

Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const EnvChanges& env, const std::string& stdinPath) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool drop = false;
    for (auto v : kEntryVars) drop = drop || entry.starts_with(v);
    for (const auto& [k, _] : env) drop = drop || entry.starts_with(k + "=");
    if (!drop) envText.emplace_back(entry);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  }

  Outcome o;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return o;
}

}  // namespace fhrunner::testing
