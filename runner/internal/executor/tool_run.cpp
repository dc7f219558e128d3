#include "runner/internal/executor/tool_run.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::executor {

base::proc::Command toolCommand(std::vector<std::string> argv, const std::string& workDir,
                                std::string prompt) {
  base::proc::Command cmd;
  cmd.argv = std::move(argv);
  cmd.dir = workDir;
  std::vector<std::string> env = runnerenv::Environ();
  if (!workDir.empty()) {
    // Tools and the shells they start trust PWD when it names their folder; leave no stale one.
    std::error_code ec;
    auto abs = std::filesystem::absolute(workDir, ec);
    env.push_back("PWD=" + (ec ? workDir : abs.lexically_normal().string()));
  }
  cmd.env = std::move(env);
  cmd.stdinMode = base::proc::Stdin::kText;
  cmd.stdinText = std::move(prompt);
  return cmd;
}

std::string outputText(size_t bytes) {
  if (bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

std::string failureText(const base::proc::Outcome& o, const base::Context& ctx) {
  if (o.canceled && ctx.done()) return ctx.err().message();
  if (!o.ok()) return o.status.error().message();
  return {};
}

void ToolLines::emit() {
  if (pending.ends_with('\r')) pending.pop_back();
  std::string line = std::move(pending);
  pending.clear();
  if (onLine) onLine(line);
  if (keep) lines.push_back(std::move(line));
}

void ToolLines::feed(std::string_view chunk) {
  while (!tooLong && !chunk.empty()) {
    size_t nl = chunk.find('\n');
    size_t take = nl == std::string_view::npos ? chunk.size() : nl;
    if (pending.size() + take > limit) {
      tooLong = true;
      pending.clear();
      pending.shrink_to_fit();
      stop();
      return;
    }
    pending.append(chunk.substr(0, take));
    if (nl == std::string_view::npos) return;
    chunk.remove_prefix(nl + 1);
    emit();
  }
}

void ToolLines::finish() {
  if (!tooLong && !pending.empty()) emit();
}

}  // namespace runner::executor
