#include "runner/internal/executor/codex.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "base/duration.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/executor/tool_run.h"

namespace runner::executor {
namespace {

// One line of the tool's JSON event output, only the members the executor reads.
struct CodexLine {
  std::string type;
  std::string threadId;
  std::string message;
  std::optional<std::string> error;  // raw JSON text
  std::string itemId;
  std::string itemType;
  std::string itemText;
};

// Lines that are not such objects (any other text, or members of other types) are nullopt.
std::optional<CodexLine> readLine(std::string_view line) {
  auto v = base::json::parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  base::json::Reader r(*v);
  CodexLine out;
  out.type = r.str("type");
  out.threadId = r.str("thread_id");
  out.message = r.str("message");
  if (const base::json::Value* e = r.raw("error")) out.error = base::json::encode(*e);
  base::json::Reader item = r.object("item");
  out.itemId = item.str("id");
  out.itemType = item.str("type");
  out.itemText = item.str("text");
  if (!r.ok()) return std::nullopt;
  return out;
}

}  // namespace

Codex NewCodex(std::string bin, std::string workDir) {
  Codex c;
  c.Bin = bin.empty() ? "codex" : std::move(bin);
  c.WorkDir = std::move(workDir);
  c.Sandbox = "workspace-write";
  return c;
}

base::Result<ResultMap> Codex::Execute(const base::Context& ctx, const Payload& payload) {
  return ExecutePrompt(ctx, BuildPrompt(payload));
}

base::Result<ResultMap> Codex::ExecutePrompt(const base::Context& ctx, const std::string& prompt,
                                             const LineCallback& onLine) const {
  std::vector<std::string> argv{Bin,         "exec",
                                "--json",    "--ephemeral",
                                "--sandbox", Sandbox.empty() ? "workspace-write" : Sandbox};
  argv.insert(argv.end(), Args.begin(), Args.end());
  argv.push_back("-");
  base::proc::Command cmd = toolCommand(std::move(argv), WorkDir, prompt);

  // Our own end of the run: a line too long to read ends the tool's whole group, so the wait
  // cannot hang on a child that keeps writing.
  auto [runCtx, stop] = base::withCancel(ctx);
  CodexReduction reduce;
  ToolLines rd{kMaxCodexLine, nullptr, stop, {}, {}, false, false};
  rd.onLine = [&](const std::string& line) {
    if (onLine) onLine(line);
    reduce.feed(line);
  };
  cmd.timeout = TimeLimit;
  cmd.combineOutput = true;
  cmd.stdoutMode = base::proc::Output::kChunks;
  cmd.onStdout = [&rd](std::string_view chunk) { rd.feed(chunk); };

  auto started = base::proc::Process::start(runCtx, std::move(cmd));
  if (!started) {
    stop();
    return base::fail(std::move(started.error()));
  }
  const base::proc::Outcome& o = (*started)->wait();
  stop();
  if (rd.tooLong) {
    return base::fail(
        base::errorf("read codex output: a line is longer than {} bytes", kMaxCodexLine));
  }
  rd.finish();

  ResultMap r = reduce.result();
  if (!o.ok() && r["status"] == "succeeded") {
    r["status"] = "failed";
    r["error"] = o.timedOut ? fmt::format("openai-codex ran past its time limit of {}",
                                          base::formatDuration(TimeLimit))
                            : failureText(o, ctx);
  }
  return r;
}

void CodexReduction::feed(std::string_view text) {
  if (auto line = readLine(text)) {
    if (!line->threadId.empty()) threadId_ = line->threadId;
    if (line->type == "error" || line->type == "turn.failed") {
      failure_ = codexErrorMessage(line->message, line->error);
    } else if (line->type == "item.completed" && line->itemType == "agent_message" &&
               !isBlank(line->itemText)) {
      lastMessage_ = line->itemText;
    }
  }
  tail_.push(text);
}

ResultMap CodexReduction::result() const {
  ResultMap r = ResultMap::object();
  r["status"] = "succeeded";
  r["runner"] = "openai-codex";
  r["logs"] = tail_.text();
  if (!threadId_.empty()) r["threadId"] = threadId_;
  if (failure_) {
    r["status"] = "failed";
    r["error"] = *failure_;
  }
  if (!isBlank(lastMessage_)) putReply(r, base::trimUnicodeView(stripFences(lastMessage_)));
  return base::json::sorted(r);
}

ResultMap parseCodexResult(const std::vector<std::string>& lines) {
  CodexReduction reduce(SIZE_MAX);
  for (const std::string& line : lines) reduce.feed(line);
  return reduce.result();
}

std::string codexErrorMessage(std::string_view message,
                              const std::optional<std::string>& rawError) {
  if (!isBlank(message)) return std::string(message);
  if (!rawError || rawError->empty() || *rawError == "null") return "Codex turn failed";
  if (auto v = base::json::parse(*rawError)) {
    if (v->is_string() && !isBlank(v->get_ref<const std::string&>())) {
      return v->get<std::string>();
    }
    if (v->is_object()) {
      auto m = v->find("message");
      if (m != v->end() && m->is_string() && !isBlank(m->get_ref<const std::string&>())) {
        return m->get<std::string>();
      }
    }
  }
  return fmt::format("Codex turn failed: {}", base::trimUnicodeView(*rawError));
}

void CodexMessages::feed(std::string_view text) {
  auto line = readLine(text);
  if (!line || !line->type.starts_with("item.") || line->itemType != "agent_message") return;
  std::string_view msg = base::trimUnicodeView(line->itemText);
  if (msg.empty()) return;
  if (line->itemId.empty()) {
    texts_.emplace_back(msg);
    return;
  }
  auto [it, fresh] = placeOf_.try_emplace(line->itemId, texts_.size());
  if (fresh) {
    texts_.emplace_back(msg);
  } else {
    texts_[it->second] = std::string(msg);
  }
}

std::vector<std::string> CodexAgentMessages(const std::vector<std::string>& lines) {
  CodexMessages m;
  for (const std::string& line : lines) m.feed(line);
  return m.texts();
}

}  // namespace runner::executor
