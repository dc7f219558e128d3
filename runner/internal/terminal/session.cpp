#include "runner/internal/terminal/session.h"

#include <array>

#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::terminal {
namespace {

bool occurs(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos && std::string_view(e).substr(0, eq) == name) return true;
  }
  return false;
}

}  // namespace

base::Status Session::Close() { return pty_->close(); }

std::pair<int, bool> Session::ExitCode() const {
  auto st = pty_->exitStatus();
  if (!st || !st->exited) return {0, false};
  return {st->code, true};
}

int Session::Pid() const { return static_cast<int>(pty_->pid()); }

base::Result<size_t> Session::Read(std::span<char> buf) { return pty_->read(buf); }

base::Status Session::Resize(uint16_t rows, uint16_t cols) { return pty_->resize(rows, cols); }

base::Result<size_t> Session::Write(std::string_view data) { return pty_->write(data); }

ReadyOutput readReady(PtySession& sess, std::span<char> buf) {
  ReadyOutput out;
  while (out.bytes < buf.size()) {
    auto n = sess.ReadNow(buf.subspan(out.bytes));
    if (!n) {
      out.ended = true;
      break;
    }
    if (*n == 0) break;
    out.bytes += *n;
  }
  return out;
}

std::vector<std::string> withTerminalEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out = runnerenv::Strip(env);
  if (!occurs(env, "TERM")) out.emplace_back("TERM=xterm-256color");
  if (!occurs(env, "COLORTERM")) out.emplace_back("COLORTERM=truecolor");
  if (!occurs(env, "LANG") && !occurs(env, "LC_ALL") && !occurs(env, "LC_CTYPE")) {
    out.emplace_back("LANG=en_US.UTF-8");
  }
  return out;
}

base::Result<std::unique_ptr<Session>> Start(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::string& dir,
                                             const std::optional<std::vector<std::string>>& env) {
  base::pty::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.dir = dir;
  cmd.env = withTerminalEnv(env ? *env : runnerenv::Environ());
  auto pty = base::pty::Pty::start(cmd);
  if (!pty) return base::fail(pty.error());
  return std::make_unique<Session>(std::move(*pty));
}

}  // namespace runner::terminal
