#include "runner/internal/fleet/drivers.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "base/env.h"
#include "base/json.h"
#include "base/lookpath.h"
#include "base/strings.h"
#include "runner/internal/executor/claude.h"
#include "runner/internal/executor/codex.h"
#include "runner/internal/executor/line_window.h"
#include "runner/internal/executor/tool_run.h"
#include "runner/internal/fleet/agents.h"
#include "runner/internal/fleet/key_rails.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::fleet {
namespace {

constexpr std::string_view kAssistantPrompt =
    "You are MOX, the Vemora assistant, answering a question inside the user's IDE. You run in "
    "the user's project folder with exactly three read-only tools: Read, Grep and Glob. You "
    "cannot edit files, run commands or reach the network, and you must never claim otherwise. "
    "Answer from the given context whenever that is enough; reach for a tool only when it is "
    "not, and keep to the few files the question really needs, since every tool call is seconds "
    "of silence for the person. Never invent file contents or paths. Reply in the language the "
    "user writes in, in plain prose and with no preamble.";

constexpr std::string_view kLeadingDash = "the instruction may not begin with \"-\"";

// The program with its arguments in the folder, with the cleaned environment.
base::proc::Command toolCommand(const std::string& program, const std::vector<std::string>& args,
                                const std::string& folder) {
  base::proc::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = folder;
  std::vector<std::string> env = runnerenv::Environ();
  if (!folder.empty()) {
    // Tools and the shells they start trust PWD when it names their folder; leave no stale one.
    std::error_code ec;
    auto abs = std::filesystem::absolute(folder, ec);
    env.push_back("PWD=" + (ec ? folder : abs.lexically_normal().string()));
  }
  cmd.env = std::move(env);
  return cmd;
}

const std::string kTooLongText =
    "token too long (a line over " + std::to_string(kMaxDriverLine) + " bytes)";

// The reduction of a Claude stream-json output, taken line by line as the tool writes them, so a
// long run holds only the window of its last lines that `logs` keeps.
class streamReduction {
 public:
  explicit streamReduction(size_t window = executor::kLineWindowBytes) : logs_(window) {}

  void feed(std::string_view line) {
    logs_.push(line);
    auto v = base::json::parse(line);
    if (!v || !v->is_object()) return;
    base::json::Reader rd(*v);
    std::string type = rd.str("type");
    bool isError = rd.boolean("is_error");
    std::string result = rd.str("result");
    // A line whose members have other types does not read as a stream line.
    if (!rd.ok() || type != "result") return;
    found_ = true;
    isError_ = isError;
    result_ = std::move(result);
  }

  ResultMap result() const {
    ResultMap r = ResultMap::object();
    r["status"] = "succeeded";
    r["runner"] = "claude-code";
    r["logs"] = logs_.text();
    if (!found_) return base::json::sorted(r);
    if (isError_) {
      r["status"] = "failed";
      r["error"] = result_;
    } else if (auto obj = base::json::parse(base::trimUnicodeView(result_));
               obj && obj->is_object()) {
      r["outputs"] = base::json::sorted(*obj);
    } else {
      r["output"] = result_;
    }
    return base::json::sorted(r);
  }

 private:
  executor::LineWindow logs_;
  bool found_ = false;  // the last result line, when there was one
  bool isError_ = false;
  std::string result_;
};

// How a tool run with merged output read line by line ended.
struct streamed {
  base::Status started;
  base::proc::Outcome outcome;
  bool tooLong = false;
};

// Each line goes to `onLine`, then to `take`, and is not kept here.
streamed runStreamed(const base::Context& ctx, base::proc::Command cmd, const LineCallback& onLine,
                     const std::function<void(std::string_view)>& take) {
  auto [runCtx, stop] = base::withCancel(ctx);
  executor::ToolLines rd{kMaxDriverLine, nullptr, stop, {}, {}, false, false};
  rd.onLine = [&](const std::string& line) {
    if (onLine) onLine(line);
    take(line);
  };
  cmd.combineOutput = true;
  cmd.stdoutMode = base::proc::Output::kChunks;
  cmd.onStdout = [&rd](std::string_view chunk) { rd.feed(chunk); };
  streamed out;
  auto proc = base::proc::Process::start(runCtx, std::move(cmd));
  if (!proc) {
    stop();
    out.started = base::fail(std::move(proc.error()));
    return out;
  }
  out.outcome = (*proc)->wait();
  stop();
  rd.finish();
  out.tooLong = rd.tooLong;
  return out;
}

base::Result<ResultMap> reduceStream(const base::Context& ctx, base::proc::Command cmd,
                                     const LineCallback& onLine) {
  streamReduction reduce;
  streamed s =
      runStreamed(ctx, std::move(cmd), onLine, [&](std::string_view l) { reduce.feed(l); });
  if (!s.started) return base::fail(s.started.error());
  ResultMap r = reduce.result();
  if (s.tooLong) {
    r["status"] = "failed";
    r["error"] = "stream line exceeded scanner buffer: " + kTooLongText;
  } else if (!s.outcome.ok() && r["status"] == "succeeded") {
    r["status"] = "failed";
    r["error"] = s.outcome.status.error().message();
  }
  return r;
}

bool unknownFlag(const ResultMap& r) {
  auto st = r.find("status");
  if (st == r.end() || !st->is_string() || *st != "failed") return false;
  auto logs = r.find("logs");
  if (logs == r.end() || !logs->is_string()) return false;
  std::string text = base::lowerASCII(logs->get<std::string>());
  for (const char* word :
       {"unknown option", "unknown argument", "unexpected argument", "unrecognized option"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

base::Result<ResultMap> runCodexChat(const base::Context& ctx, const std::string& codex,
                                     const std::string& folder, const std::string& prompt,
                                     const LineCallback& onLine, const std::string& model) {
  executor::Codex c = executor::NewCodex(codex, folder);
  c.Sandbox = "read-only";
  if (!model.empty()) c.Args = {"--model", model};
  // The instruction is the one positional argument: nothing after "--" reads as an option.
  c.Args.push_back("--");
  executor::CodexMessages messages;
  auto r = c.ExecutePrompt(ctx, prompt, [&](std::string_view line) {
    if (onLine) onLine(std::string(line));
    messages.feed(line);
  });
  if (!r || r->is_null()) return r;
  (*r)["runner"] = "openai-codex-chat";
  std::string joined;
  for (const auto& m : messages.texts()) {
    if (!joined.empty()) joined += "\n\n";
    joined += m;
  }
  joined = base::trim(joined);
  if (!joined.empty()) {
    r->erase("outputs");
    (*r)["output"] = joined;
  }
  return r;
}

// Antigravity counts as found when its path names a program; asked anew on every run.
bool antigravityFound(const std::string& path) { return detectInstalled(path).installed; }

struct googleChoice {
  std::string program;
  std::vector<std::string> args;
  std::string runner;
};

googleChoice googleWork(const DriverPrograms& p, const std::string& prompt) {
  if (antigravityFound(p.antigravity)) {
    return {base::trim(p.antigravity),
            {"--print", prompt, "--mode", "accept-edits"},
            "google-antigravity"};
  }
  return {p.gemini,
          {"--prompt", prompt, "--output-format", "text", "--approval-mode", "auto_edit"},
          "google-gemini-cli"};
}

googleChoice googleChatArgs(const DriverPrograms& p, const std::string& prompt,
                            const std::string& model) {
  if (antigravityFound(p.antigravity)) {
    return {base::trim(p.antigravity),
            {"--print", prompt, "--mode", "plan", "--effort", "low", "--disable-slash-commands"},
            "google-antigravity-chat"};
  }
  googleChoice c{p.gemini,
                 {"--prompt", prompt, "--output-format", "text", "--approval-mode", "default"},
                 "google-gemini-cli-chat"};
  if (!model.empty()) {
    c.args.push_back("--model");
    c.args.push_back(model);
  }
  return c;
}

std::vector<std::string> withModel(std::vector<std::string> args, const char* flag,
                                   const std::string& model) {
  if (!model.empty()) {
    args.push_back(flag);
    args.push_back(model);
  }
  return args;
}

}  // namespace

// ---- the table ----

DriverTable driverTable(const DriverPrograms& programs) {
  auto p = std::make_shared<const DriverPrograms>(programs);
  DriverTable t;
  t["claude-cli"] = [p](const base::Context& ctx, const std::string& folder,
                        const std::string& prompt, const LineCallback& onLine, const std::string&) {
    return streamAndReduce(ctx, toolCommand(p->claude, claudeStreamArgs(prompt, false), folder),
                           onLine);
  };
  t["claude-cli-ro"] = [p](const base::Context& ctx, const std::string& folder,
                           const std::string& prompt, const LineCallback& onLine,
                           const std::string&) {
    return streamAndReduce(ctx, toolCommand(p->claude, claudeStreamArgs(prompt, true), folder),
                           onLine);
  };
  t["claude-chat"] = [p](const base::Context& ctx, const std::string& folder,
                         const std::string& prompt, const LineCallback& onLine,
                         const std::string& model) {
    return runClaudeChat(ctx, p->claude, folder, prompt, onLine, model);
  };
  t["claude-p"] = [p](const base::Context& ctx, const std::string& folder,
                      const std::string& prompt, const LineCallback&,
                      const std::string&) -> base::Result<ResultMap> {
    executor::Claude c = executor::NewClaude(p->claude, folder);
    base::json::Value task = base::json::Value::object();
    task["instruction"] = prompt;
    return c.Execute(ctx, task);
  };
  t["codex-cli"] = [p](const base::Context& ctx, const std::string& folder,
                       const std::string& prompt, const LineCallback& onLine, const std::string&) {
    executor::Codex c = executor::NewCodex(p->codex, folder);
    return c.ExecutePrompt(ctx, prompt, [&onLine](std::string_view line) {
      if (onLine) onLine(std::string(line));
    });
  };
  t["google-cli"] = [p](const base::Context& ctx, const std::string& folder,
                        const std::string& prompt, const LineCallback& onLine, const std::string&) {
    googleChoice c = googleWork(*p, prompt);
    return runGoogleCLI(ctx, c.program, c.args, c.runner, folder, onLine);
  };
  t["codex-chat"] = [p](const base::Context& ctx, const std::string& folder,
                        const std::string& prompt, const LineCallback& onLine,
                        const std::string& model) {
    return runCodexChat(ctx, p->codex, folder, prompt, onLine, model);
  };
  t["google-chat"] = [p](const base::Context& ctx, const std::string& folder,
                         const std::string& prompt, const LineCallback& onLine,
                         const std::string& model) -> base::Result<ResultMap> {
    // The prompt is an option's value here: one beginning with "-" would read as an option.
    if (prompt.starts_with('-')) return base::fail(base::Error(std::string(kLeadingDash)));
    googleChoice c = googleChatArgs(*p, prompt, model);
    return runGoogleCLI(ctx, c.program, c.args, c.runner, folder, onLine);
  };
  t["grok-cli"] = [p](const base::Context& ctx, const std::string& folder,
                      const std::string& prompt, const LineCallback& onLine,
                      const std::string& model) {
    return runGoogleCLI(ctx, p->grok,
                        withModel({"-p", prompt, "--output-format", "plain"}, "-m", model),
                        "xai-grok-cli", folder, onLine);
  };
  t["grok-chat"] = [p](const base::Context& ctx, const std::string& folder,
                       const std::string& prompt, const LineCallback& onLine,
                       const std::string& model) -> base::Result<ResultMap> {
    if (prompt.starts_with('-')) return base::fail(base::Error(std::string(kLeadingDash)));
    return runGoogleCLI(
        ctx, p->grok,
        withModel({"-p", prompt, "--permission-mode", "plan", "--output-format", "plain"}, "-m",
                  model),
        "xai-grok-chat", folder, onLine);
  };
  for (const char* rail : {"byok", "sdk"}) {
    t[std::string("api-") + rail] = [rail, p](const base::Context& ctx, const std::string& folder,
                                              const std::string& prompt, const LineCallback& onLine,
                                              const std::string&) {
      return runKeyRail(ctx, rail, folder, prompt, onLine, p->facade);
    };
  }
  return t;
}

// ---- container ----

base::Result<std::string> boxBin() {
  auto found = base::lookPath("docker");
  if (!found) return base::fail(base::Error("box needs docker on this machine, and there is none"));
  return *found;
}

std::vector<std::string> claudeStreamArgs(const std::string& prompt, bool readOnly) {
  return {"-p",
          prompt,
          "--output-format",
          "stream-json",
          "--verbose",
          "--permission-mode",
          readOnly ? "plan" : "acceptEdits"};
}

std::vector<std::string> boxRunArgv(const std::string& folder, const std::string& image,
                                    const std::string& prompt, bool readOnly) {
  std::vector<std::string> argv{"run", "--rm", "-i",  "-v",    folder + ":/w",
                                "-w",  "/w",   image, "claude"};
  for (auto& a : claudeStreamArgs(prompt, readOnly)) argv.push_back(std::move(a));
  return argv;
}

runDriver boxedClaudeDriver(bool readOnly, std::string image) {
  if (image.empty()) image = kDefaultBoxImage;
  return [readOnly, image = std::move(image)](const base::Context& ctx, const std::string& folder,
                                              const std::string& prompt, const LineCallback& onLine,
                                              const std::string&) -> base::Result<ResultMap> {
    auto docker = boxBin();
    if (!docker) return base::fail(docker.error());
    auto r = streamAndReduce(
        ctx, toolCommand(*docker, boxRunArgv(folder, image, prompt, readOnly), folder), onLine);
    return r;
  };
}

// ---- prompts and models ----

std::string promptFor(std::string_view driver, const Scope& scope) {
  if (driver.ends_with("-chat")) return scope.instruction;
  base::json::Value task = base::json::Value::object();
  task["instruction"] = scope.instruction;
  return executor::BuildPrompt(task);
}

bool validModelID(std::string_view model) {
  if (model.empty() || model.size() > 64 || model.front() == '-') return false;
  for (char c : model) {
    bool ok = base::isAlnum(c) || c == '.' || c == '_' || c == ':' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// ---- reductions and runners ----

ResultMap parseStreamResult(const std::vector<std::string>& lines) {
  streamReduction reduce(SIZE_MAX);
  for (const std::string& line : lines) reduce.feed(line);
  return reduce.result();
}

base::Result<ResultMap> streamAndReduce(const base::Context& ctx, base::proc::Command cmd,
                                        const LineCallback& onLine) {
  return reduceStream(ctx, std::move(cmd), onLine);
}

base::Result<ResultMap> runChatOnce(const base::Context& ctx, const std::string& program,
                                    const std::string& folder, const std::string& prompt,
                                    const LineCallback& onLine,
                                    const std::vector<std::string>& args) {
  base::proc::Command cmd = toolCommand(program, args, folder);
  cmd.stdinMode = base::proc::Stdin::kText;
  cmd.stdinText = prompt;
  auto r = reduceStream(ctx, std::move(cmd), onLine);
  if (r) (*r)["runner"] = "claude-code-chat";
  return r;
}

base::Result<ResultMap> runClaudeChat(const base::Context& ctx, const std::string& program,
                                      const std::string& folder, const std::string& prompt,
                                      const LineCallback& onLine, const std::string& model) {
  const std::vector<std::vector<std::string>> variants = {
      {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--tools",
       "Read,Grep,Glob", "--system-prompt", std::string(kAssistantPrompt), "--effort", "low",
       "--strict-mcp-config", "--disable-slash-commands", "--setting-sources", ""},
      {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
       "--permission-mode", "plan"},
      {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "plan"},
  };
  base::Result<ResultMap> last;
  for (size_t i = 0; i < variants.size(); ++i) {
    last =
        runChatOnce(ctx, program, folder, prompt, onLine, withModel(variants[i], "--model", model));
    if (!last || !unknownFlag(*last)) return last;
  }
  return last;
}

base::Result<ResultMap> runGoogleCLI(const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::string& runner, const std::string& folder,
                                     const LineCallback& onLine) {
  executor::LineWindow window;
  streamed s = runStreamed(ctx, toolCommand(program, args, folder), onLine,
                           [&](std::string_view l) { window.push(l); });
  if (!s.started) return base::fail(s.started.error());
  if (s.tooLong) return base::fail(base::Error("read " + runner + " output: " + kTooLongText));

  std::string text = base::trim(window.text());
  ResultMap r = ResultMap::object();
  r["status"] = "succeeded";
  r["runner"] = runner;
  r["logs"] = text;
  std::string_view body = text;
  if (body.size() >= 7 && body.starts_with("```json")) body.remove_prefix(7);
  if (body.ends_with("```")) body.remove_suffix(3);
  body = base::trimView(body);
  if (auto obj = base::json::parse(body); obj && obj->is_object()) {
    r["outputs"] = base::json::sorted(*obj);
  } else {
    r["output"] = text;
  }
  if (!s.outcome.ok()) {
    r["status"] = "failed";
    r["error"] = s.outcome.status.error().message();
  }
  return base::json::sorted(r);
}

}  // namespace runner::fleet
