#include "desktop/src/runner_link/runner_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "desktop/src/runner_link/runner_watch.h"
#include "desktop/src/shell/paths.h"

namespace desktop::runner_link {

namespace fs = std::filesystem;

std::string runner_allowed_origins() {
  return "https://app.vemora.app,https://vemora.app,http://localhost:5173,http://127.0.0.1:5173,"
         "http://localhost:5199,http://127.0.0.1:5199,vemora-page://localhost,"
         "http://vemora-page.localhost";
}

namespace {

void setVar(std::vector<std::string>& env, std::string_view name, const std::string& value) {
  std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + value);
}

// The text as valid UTF-8, each bad byte replaced by U+FFFD, without trailing white space.
std::string cleanLine(std::string_view raw) {
  std::string out = base::replaceInvalidUtf8(raw);
  while (!out.empty() && base::isSpace(out.back())) out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string> service_token(const base::Environment& settings) {
  if (std::string t = base::trim(settings.get("VEMORA_M2M_TOKEN")); !t.empty()) return t;
  std::string home = settings.get("HOME");
  if (home.empty()) return std::nullopt;
  auto text = base::fs::readFile((fs::path(home) / ".vemora" / "m2m.token").string(), 1 << 16);
  if (!text) return std::nullopt;
  std::string t = base::trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<std::string> runner_environment(const base::Environment& settings,
                                            const RunnerHost& host, const std::string& token,
                                            const fs::path& workspaces_dir,
                                            const std::string& web_base,
                                            const std::optional<std::string>& pair_code) {
  std::vector<std::string> env = settings.entries();
  fs::path dir = workspaces_dir.parent_path();
  setVar(env, "TERMINAL_ADDR", host.address());
  setVar(env, "TERMINAL_TOKEN", token);
  setVar(env, "RUNNER_ALLOWED_ORIGINS", runner_allowed_origins());
  setVar(env, "RUNNER_PID_FILE", (dir / "runner.pid").string());
  setVar(env, "RUNNER_LOG_FILE", (dir / "runner.log").string());
  setVar(env, "VEM_DETACH", "1");
  setVar(env, "WORKSPACES_DIR", workspaces_dir.string());
  if (auto m2m = service_token(settings)) {
    setVar(env, "VEMORA_M2M_TOKEN", *m2m);
    setVar(env, "VEMORA_CONTROL_URL", web_base);
  }
  // Never on the command line, where every user of the machine can read it.
  if (pair_code) setVar(env, "VEMORA_PAIR_CODE", *pair_code);
  return env;
}

std::vector<std::string> runner_arguments(const base::Environment& settings,
                                          const std::string& web_base,
                                          const std::optional<std::string>& pair_code) {
  bool paired = false;
  if (auto node = node_file_path(settings)) {
    struct stat st {};
    paired = ::stat(node->c_str(), &st) == 0;
  }
  if (!paired && !pair_code) return {};
  return {"node", "--control", web_base};
}

base::Result<fs::path> resolve_runner_program() {
  auto exe = shell::currentExe();
  if (!exe) return base::fail(exe.error());
  fs::path p = exe->parent_path() / kRunnerProgram;
  if (::access(p.c_str(), X_OK) != 0) {
    return base::fail(base::sysError("the sidecar " + p.string(), errno));
  }
  return p;
}

std::expected<std::unique_ptr<shell::Child>, std::string> start_runner(
    shell::Process& process, const base::Environment& settings, const RunnerHost& host,
    const std::string& token, const fs::path& workspaces_dir, const std::string& web_base,
    const std::optional<std::string>& pair_code, uint64_t generation) {
  if (auto s = base::fs::makeDirAll(workspaces_dir.string(), 0700); !s) {
    return std::unexpected("Create workspaces: " + s.error().message());
  }
  auto program = resolve_runner_program();
  if (!program) return std::unexpected("Resolve runner: " + program.error().message());
  shell::ChildSpec spec;
  spec.program = program->string();
  spec.args = runner_arguments(settings, web_base, pair_code);
  spec.env = runner_environment(settings, host, token, workspaces_dir, web_base, pair_code);
  spec.pipeStdin = true;
  auto child = process.spawn(spec, pump_runner_output(process, generation));
  if (!child) return std::unexpected("Start local runner: " + child.error().message());
  return std::move(*child);
}

shell::Child::Handler pump_runner_output(shell::Process& process, uint64_t generation) {
  return [&process, generation](const shell::ChildEvent& e) {
    switch (e.kind) {
      case shell::ChildEvent::Kind::Stderr:
        runner_say("runner: " + cleanLine(e.line));
        break;
      case shell::ChildEvent::Kind::Stdout:
        break;
      case shell::ChildEvent::Kind::Terminated:
        spawn_runner_restart(process, generation);
        break;
    }
  };
}

}  // namespace desktop::runner_link
