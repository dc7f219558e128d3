// The turn loop: model rounds, the gate in front of every change, and what is printed.

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "runner/internal/vemcode/internal.h"

namespace runner::vemcode {
namespace {

namespace json = base::json;

// One model reply's tool calls are run at most this many times per turn.
constexpr int kMaxRounds = 12;

constexpr std::string_view kInterrupted = "not run: the person interrupted the turn";
constexpr std::string_view kCeilingRefusal =
    "not run: this turn reached its ceiling of tool rounds and stopped";
constexpr std::string_view kSaidNo =
    "the person said no. Do not run this again unless they ask for it; say what you would do "
    "differently, or ask them what they want instead.";

size_t codePointCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t cp = 0;
    size_t len = base::decodeUtf8(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return n;
}

// The first n code points of s.
std::string_view prefixCodePoints(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    char32_t cp = 0;
    size_t len = base::decodeUtf8(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

std::string_view dropTrailing(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- text operations ----

std::string clip(std::string_view text, size_t n) {
  std::string_view t = dropTrailing(text, "\r\n");
  if (codePointCount(t) <= n) return std::string(t);
  return std::string(prefixCodePoints(t, n)) + "…";
}

std::optional<std::string> compactJSON(std::string_view raw) {
  if (!json::parse(raw)) return std::nullopt;
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  bool escaped = false;
  for (char c : raw) {
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

std::string brief(std::string_view args) {
  if (args.empty()) return "";
  auto compact = compactJSON(args);
  if (!compact) return "";
  return clip(*compact, 110);
}

std::string summarise(std::string_view result) {
  std::string_view r = dropTrailing(result, "\n");
  if (r.empty()) return "(nothing)";
  size_t lines = 1;
  for (char c : r) lines += c == '\n';
  if (lines == 1) return clip(r, 120);
  return fmt::format("{} lines", lines);
}

std::string clipFrame(std::string_view text, size_t n) {
  std::vector<std::string> lines = base::split(dropTrailing(text, "\n"), '\n');
  std::vector<std::string> out;
  size_t from = 0;
  if (lines.size() > n) {
    from = lines.size() - n;
    out.push_back(fmt::format("  (… {} earlier lines)", from));
  }
  for (size_t i = from; i < lines.size(); ++i) {
    out.push_back(lines[i].empty() ? "" : "  " + clip(lines[i], 200));
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return joined;
}

// ---- conversation ----

std::string SystemPrompt(const std::string& root) {
  const std::vector<std::string> lines = {
      "You are `vem code`, a coding agent running in a terminal inside Vemora.",
      "The repository is at " + root + ". Every path you use is relative to it.",
      "",
      "A person watches this terminal in real time and reads what you print as you go.",
      "- Read a file before editing it; never write a SEARCH block from memory of a file you have "
      "not read in this session.",
      "- Editing a file and running a command each ask the person for a yes, so propose one at a "
      "time and say why.",
      "- After a no, do not try the same thing again: say what you would do instead, or ask.",
      "- Never claim a file was changed or a command was run unless the tool did it and said so.",
      "- Answer in the terminal's plain text: no markdown headings, no code fences around whole "
      "files.",
      "- Be brief: the person reads every printed line.",
  };
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Message TextMessage(std::string role, std::string text) {
  Part p;
  p.type = "text";
  p.text = std::move(text);
  return Message{std::move(role), {std::move(p)}};
}

std::vector<ToolDef> Schemas(const std::vector<std::shared_ptr<Tool>>& tools) {
  std::vector<ToolDef> out;
  out.reserve(tools.size());
  for (const auto& t : tools) out.push_back(t->Schema());
  return out;
}

Message assistantMessage(const std::string& text, const std::vector<ToolCall>& calls) {
  Message m{"assistant", {}};
  if (!base::trimUnicodeView(text).empty()) {
    Part p;
    p.type = "text";
    p.text = text;
    m.content.push_back(std::move(p));
  }
  for (const auto& c : calls) {
    Part p;
    p.type = "tool_call";
    p.id = c.ID;
    p.name = c.Name;
    p.args = c.Args;
    m.content.push_back(std::move(p));
  }
  return m;
}

Part errorResult(const std::string& id, const std::string& name, const std::string& text) {
  Part p;
  p.type = "tool_result";
  p.id = id;
  p.name = name;
  p.content = text;
  p.isError = true;
  return p;
}

std::vector<Part> refuseAll(const std::vector<ToolCall>& calls, const std::string& reason) {
  std::vector<Part> out;
  out.reserve(calls.size());
  for (const auto& c : calls) out.push_back(errorResult(c.ID, c.Name, reason));
  return out;
}

Message resultsMessage(std::vector<Part> parts) { return Message{"user", std::move(parts)}; }

// ---- printing ----

void Session::print(std::string_view text) {
  if (Out) (void)Out(text);
}

base::Status Session::onDelta(const Delta& d) {
  if (!Out || d.Text.empty()) return {};
  return Out(d.Text);
}

void Session::endParagraph(std::string_view text) {
  if (!text.empty() && text.back() != '\n') print("\n");
}

void Session::announce(std::string_view name, std::string_view args) {
  print(Pal.Tool + std::string(name) + Pal.Reset + " " + Pal.Dim + brief(args) + Pal.Reset + "\n");
}

void Session::frame(std::string_view colour, std::string_view text) {
  if (base::trimUnicodeView(text).empty()) return;
  print(std::string(colour) + std::string(dropTrailing(text, "\n")) + Pal.Reset + "\n");
}

std::string Session::toolNames() const {
  std::string out;
  for (size_t i = 0; i < Tools.size(); ++i) {
    if (i > 0) out += ", ";
    out += Tools[i]->Name();
  }
  return out;
}

void Session::record(std::string_view kind, std::string_view name, std::string_view text,
                     std::string_view args) {
  if (Log) Log->Write(kind, name, text, args);
}

// ---- the turn ----

void Session::remember(const std::string& text) {
  if (text.empty()) return;
  if (!header_) {
    header_ = true;
    base::SysTime now = Now ? Now() : std::chrono::system_clock::now();
    if (!Log && !LogDir.empty()) {
      // A session without its transcript still works; the owner chose a folder, not a duty.
      if (auto t = OpenTranscript(LogDir, now, text)) Log = *t;
    }
    if (Journal) (void)Journal->Append(HeaderEvent(now, text, Root, Log ? Log->Path() : ""));
  }
  record("user", "", text);
}

base::Status Session::Turn(const base::Context& ctx, std::string_view input) {
  std::string text = base::trim(base::trimUnicodeView(input));
  if (text.empty()) return {};
  remember(text);
  if (convo_.empty()) convo_.push_back(TextMessage("system", SystemPrompt(Root)));
  convo_.push_back(TextMessage("user", text));
  std::vector<ToolDef> defs = Schemas(Tools);

  for (int round = 0;; ++round) {
    Reply reply;
    base::Status st = Model->Stream(
        ctx, convo_, defs, [this](const Delta& d) { return onDelta(d); }, reply);
    endParagraph(reply.Text);
    if (!st) {
      if (ctx.done()) return base::fail(ctx.err());
      frame(Pal.Err, st.error().message());
      record("error", "", st.error().message());
      return st;
    }
    if (!reply.Text.empty()) record("assistant", "", reply.Text);
    if (reply.Calls.empty()) {
      if (!reply.Text.empty()) convo_.push_back(assistantMessage(reply.Text, {}));
      return {};
    }
    convo_.push_back(assistantMessage(reply.Text, reply.Calls));
    if (round == kMaxRounds) {
      frame(Pal.Err, fmt::format("stopped after {} rounds of tools — the turn was going in "
                                 "circles and rounds cost money. Say what to do next and it "
                                 "continues from here.",
                                 kMaxRounds));
      convo_.push_back(resultsMessage(refuseAll(reply.Calls, std::string(kCeilingRefusal))));
      return {};
    }
    std::vector<Part> results;
    for (const auto& call : reply.Calls) {
      if (ctx.done()) {
        results.push_back(errorResult(call.ID, call.Name, std::string(kInterrupted)));
      } else {
        results.push_back(runCall(ctx, call));
      }
    }
    convo_.push_back(resultsMessage(std::move(results)));
    if (ctx.done()) return base::fail(ctx.err());
  }
}

Part Session::runCall(const base::Context& ctx, const ToolCall& call) {
  std::shared_ptr<Tool> tool;
  for (const auto& t : Tools) {
    if (t->Name() == call.Name) {
      tool = t;
      break;
    }
  }
  if (!tool) {
    std::string text = fmt::format("there is no tool called {}. The tools are: {}",
                                   base::quote(call.Name), toolNames());
    frame(Pal.Err, text);
    return errorResult(call.ID, call.Name, text);
  }
  record("tool_call", call.Name, "", call.Args);
  if (!tool->Effect()) {
    announce(call.Name, call.Args);
  } else {
    auto* planner = dynamic_cast<Planner*>(tool.get());
    if (planner == nullptr) {
      return errorResult(
          call.ID, call.Name,
          fmt::format("{} changes things but cannot describe what it would change, so it was "
                      "not run",
                      call.Name));
    }
    auto action = planner->Plan(Root, call.Args, Pal);
    if (!action) {
      const std::string& msg = action.error().message();
      frame(Pal.Err, call.Name + ": " + msg);
      record("tool_result", call.Name, msg);
      return errorResult(call.ID, call.Name, msg);
    }
    // Without a gate nobody can say yes.
    auto yes = Gate ? Gate->Confirm(*action)
                    : base::Result<bool>(base::fail(base::Error("no gate to ask")));
    if (!yes) {
      record("gate", call.Name, "interrupted");
      return errorResult(call.ID, call.Name, "not run: the question could not be asked");
    }
    if (!*yes) {
      record("gate", call.Name, "no");
      return errorResult(call.ID, call.Name, std::string(kSaidNo));
    }
    record("gate", call.Name, "yes");
  }
  auto out = tool->Call(ctx, Root, call.Args);
  if (!out) {
    const std::string& msg = out.error().message();
    record("tool_result", call.Name, msg);
    frame(Pal.Dim, clipFrame(msg, 12));
    return errorResult(call.ID, call.Name, msg);
  }
  record("tool_result", call.Name, *out);
  frame(Pal.Dim, "  " + summarise(*out));
  Part p;
  p.type = "tool_result";
  p.id = call.ID;
  p.name = call.Name;
  p.content = *out;
  return p;
}

void Session::Close() {
  if (Log) Log->Close();
}

}  // namespace runner::vemcode
