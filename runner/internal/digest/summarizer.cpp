#include "runner/internal/digest/summarizer.h"

#include <thread>
#include <utility>

#include "base/env.h"
#include "base/json.h"
#include "base/lookpath.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::digest {

namespace {

using base::json::Value;

constexpr auto kAPITimeout = std::chrono::seconds(120);
constexpr size_t kLogsShown = 400;
constexpr size_t kBodyShown = 300;
constexpr size_t kWordsShown = 160;

// Ends a transfer once the cap is reached; the part read so far is the answer.
const base::ErrorKind kCapReached{"answer cap reached"};

std::string cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "…";
}

const base::http::Client& defaultClient() {
  static const base::http::Client client;
  return client;
}

std::string firstSet(const base::Environment& settings, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string v = base::trim(settings.get(name));
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace

// ---- the Messages API ----

base::Result<std::string> Anthropic::Summarize(const base::Context& ctx,
                                               const std::string& prompt) const {
  Value msg = Value::object();
  msg["content"] = prompt;
  msg["role"] = "user";
  Value body = Value::object();
  body["max_tokens"] = 4000;
  body["messages"] = Value::array({std::move(msg)});
  body["model"] = Model;

  std::string base = BaseURL.empty() ? std::string(kPublicBaseURL) : BaseURL;
  // The key goes only where nobody on the way can read it.
  if (!base::http::credentialsMayGo(base)) {
    return base::fail(base::errorf(
        "the model provider address {} must use https (plain http only to this computer)",
        base::quote(base)));
  }
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/v1/messages";
  req.headers.set("content-type", "application/json");
  req.headers.set("x-api-key", Key);
  req.headers.set("anthropic-version", "2023-06-01");
  req.body = base::json::encode(body);

  const base::http::Client& client = HTTP ? *HTTP : defaultClient();
  int status = 0;
  std::string answer;
  auto resp = client.stream(
      ctx, req,
      [&](std::string_view chunk) -> base::Status {
        size_t room = kMaxAnswerBytes - answer.size();
        answer.append(chunk.substr(0, room));
        if (chunk.size() >= room) return base::fail(base::Error(kCapReached));
        return {};
      },
      [&](const base::http::ClientResponse& head) -> base::Status {
        status = head.status;
        return {};
      });
  if (!resp && !resp.error().is(kCapReached)) return base::fail(resp.error());

  if (status != 200) {
    std::string line = std::to_string(status);
    if (auto text = base::http::statusText(status); !text.empty()) {
      line += " ";
      line += text;
    }
    return base::fail(base::errorf("the model provider answered {}: {}", line,
                                   cut(base::trimView(answer), kBodyShown)));
  }
  auto parsed = base::json::parse(answer);
  std::string text;
  if (parsed) {
    base::json::Reader r(*parsed);
    r.each("content", [&](base::json::Reader& block) {
      if (block.str("type") == "text") text += block.str("text");
    });
    if (!r.ok()) {
      return base::fail(base::wrap(*r.error(), "the model provider's answer did not parse"));
    }
  } else {
    return base::fail(base::wrap(parsed.error(), "the model provider's answer did not parse"));
  }
  if (text.empty()) return base::fail(base::Error("the model returned no text"));
  return text;
}

// ---- the claude agent ----

std::string cliError::text() const {
  std::string_view shown = base::trimView(logs);
  if (shown.empty()) return err.message();
  return err.message() + ": " + cut(shown, kLogsShown);
}

base::Error cliError::error() const { return base::Error::wrapping(text(), err); }

bool unknownFlag(const cliError& e) {
  std::string lower = base::lowerASCII(e.logs);
  for (std::string_view phrase :
       {"unknown option", "unknown argument", "unexpected argument", "unrecognized option"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::vector<std::string>> ladder(const std::string& model) {
  std::vector<std::vector<std::string>> rungs = {
      {"-p", "--output-format", "text", "--tools", "", "--setting-sources", "",
       "--strict-mcp-config", "--disable-slash-commands", "--effort", "low"},
      {"-p", "--output-format", "text", "--permission-mode", "plan"},
      {"-p"},
  };
  if (!base::trimView(model).empty()) {
    for (size_t i = 0; i < 2; ++i) {
      rungs[i].push_back("--model");
      rungs[i].push_back(model);
    }
  }
  return rungs;
}

std::expected<std::string, cliError> once(const base::Context& ctx, const std::string& bin,
                                          const std::vector<std::string>& args,
                                          const std::string& dir, const std::string& prompt) {
  base::proc::Command cmd;
  cmd.argv.push_back(bin);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = dir;
  // The prompt carries names the repository chose and the later rungs allow tools: the agent
  // gets none of the runner's own credentials.
  cmd.env = runnerenv::Environ();
  cmd.stdinMode = base::proc::Stdin::kPipe;
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.stderrMode = base::proc::Output::kCapture;
  cmd.captureLimit = kMaxCLIOutput;
  auto proc = base::proc::Process::start(ctx, std::move(cmd));
  if (!proc) return std::unexpected(cliError{proc.error(), ""});

  // The prompt may be larger than the pipe holds, so it is written beside the wait; a write that
  // fails because the agent has ended is of no further interest.
  base::proc::Process* p = proc->get();
  std::jthread writer([p, &prompt] {
    (void)p->writeStdin(prompt);
    p->closeStdin();
  });
  const base::proc::Outcome& out = p->wait();
  writer.join();
  if (!out.ok())
    return std::unexpected(cliError{out.status.error(), out.stderrText + out.stdoutText});
  std::string answer = base::trim(out.stdoutText);
  if (answer.empty()) {
    return std::unexpected(
        cliError{base::Error("the agent answered with nothing"), out.stderrText});
  }
  return answer;
}

base::Result<std::string> CLI::Summarize(const base::Context& ctx,
                                         const std::string& prompt) const {
  auto [deadline, cancel] =
      base::withTimeout(ctx, Timeout > base::Duration::zero() ? Timeout : kCLITimeout);
  std::string bin = Bin.empty() ? "claude" : Bin;
  std::optional<cliError> last;
  for (const auto& args : ladder(Model)) {
    auto answer = once(deadline, bin, args, Dir, prompt);
    if (answer) {
      cancel();
      return std::move(*answer);
    }
    last = std::move(answer.error());
    if (!unknownFlag(*last)) break;
  }
  cancel();
  return base::fail(last->error());
}

// ---- choosing ----

std::optional<Anthropic> FromEnv(const base::Environment& settings, const std::string& key,
                                 const std::string& model) {
  std::string k = base::trim(key);
  if (k.empty()) k = firstSet(settings, {"VEMORA_LLM_KEY", "ANTHROPIC_API_KEY"});
  if (k.empty()) return std::nullopt;
  Anthropic a;
  a.Key = std::move(k);
  a.Model = model.empty() ? std::string(kDefaultModel) : model;
  a.BaseURL = base::trim(settings.get("VEMORA_LLM_BASE_URL"));
  if (a.BaseURL.empty()) a.BaseURL = kPublicBaseURL;
  base::http::ClientOptions opts;
  opts.timeout = kAPITimeout;
  a.HTTP = std::make_shared<base::http::Client>(opts);
  return a;
}

std::expected<CLI, std::string> FromCLI(const std::string& bin, const std::string& model,
                                        const std::string& dir) {
  std::string name = base::trim(bin);
  if (name.empty()) {
    return std::unexpected(
        "naming is off: nothing here can answer — install the `claude` agent and sign in, or put "
        "your own API key in VEMORA_LLM_KEY");
  }
  if (auto found = base::lookPath(name); !found) {
    return std::unexpected("naming is off: `" + name + "` cannot be run (" +
                           found.error().message() + ")");
  }
  CLI c;
  c.Bin = std::move(name);
  c.Dir = dir;
  c.Model = model;
  return c;
}

Picked Pick(const base::Environment& settings, const std::string& key, const std::string& model,
            const std::string& bin, const std::string& dir) {
  if (auto a = FromEnv(settings, key, model)) {
    return {std::make_shared<Anthropic>(std::move(*a)), std::string(kSourceKey), ""};
  }
  auto c = FromCLI(bin, model, dir);
  if (c) return {std::make_shared<CLI>(std::move(*c)), std::string(kSourceSubscription), ""};
  return {nullptr, std::string(kSourceNone), std::move(c.error())};
}

// ---- reading answers ----

std::string jsonPayload(std::string_view answer) {
  std::string_view t = base::trimView(answer);
  if (t.empty()) return "";
  if (t.front() == '{' || t.front() == '[') {
    std::string span = betweenBrackets(t);
    return span.empty() ? std::string(t) : span;
  }
  if (std::string fenced = fencedBlock(t); !fenced.empty()) return fenced;
  if (std::string span = betweenBrackets(t); !span.empty()) return span;
  return std::string(t);
}

std::string fencedBlock(std::string_view text) {
  size_t open = text.find("```");
  if (open == std::string_view::npos) return "";
  std::string_view rest = text.substr(open + 3);
  if (size_t nl = rest.find('\n'); nl != std::string_view::npos) {
    std::string_view first = base::trimView(rest.substr(0, nl));
    if (first.find_first_of("{[") == std::string_view::npos) rest = rest.substr(nl + 1);
  }
  if (size_t close = rest.find("```"); close != std::string_view::npos) {
    rest = rest.substr(0, close);
  }
  return base::trim(rest);
}

std::string betweenBrackets(std::string_view text) {
  size_t curly = text.find('{');
  size_t square = text.find('[');
  if (curly == std::string_view::npos && square == std::string_view::npos) return "";
  size_t open = std::min(curly, square);
  char closer = text[open] == '{' ? '}' : ']';
  size_t close = text.rfind(closer);
  if (close == std::string_view::npos || close <= open) return "";
  return std::string(text.substr(open, close - open + 1));
}

std::string firstWords(std::string_view answer) {
  std::string out;
  bool blank = false;
  for (char c : answer) {
    if (base::isSpace(c)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  if (out.empty()) return "(nothing at all)";
  return cut(out, kWordsShown);
}

}  // namespace runner::digest
