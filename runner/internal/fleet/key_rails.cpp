#include "runner/internal/fleet/key_rails.h"

#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace runner::fleet {
namespace {

std::string tokenFileHint() { return "~/" + base::fs::join(".vemora", "m2m.token"); }

}  // namespace

keyRailModelFactory& keyRailModels() {
  static keyRailModelFactory factory = vemcode::ModelWith;
  return factory;
}

base::Result<vemcode::Credential> keyRailCredential(std::string_view rail,
                                                    const vemcode::Access& access) {
  vemcode::Credential cred;
  if (auto found = vemcode::Resolve(access)) {
    cred = std::move(*found);
  } else if (!found.error().is(vemcode::ErrNoCredentials)) {
    return base::fail(found.error());
  }
  if (rail == "sdk") {
    if (cred.Bearer.empty()) {
      return base::fail(base::Error(
          "this agent asks to be paid for by rail sdk (the platform key), and this machine has "
          "no service token: put it in VEMORA_M2M_TOKEN or " +
          tokenFileHint()));
    }
    // The platform's key pays: the user's own key stays home.
    return vemcode::Credential{"", cred.Bearer, "", cred.BearerSource};
  }
  if (rail == "byok") {
    if (cred.Key.empty()) {
      return base::fail(base::Error(
          "this agent asks to be paid for by rail byok, and this machine has no key of yours: put "
          "your Anthropic key in VEMORA_LLM_KEY or ANTHROPIC_API_KEY"));
    }
    if (cred.Bearer.empty()) {
      return base::fail(base::Error(
          "the key says who pays, not who is asking: the facade also needs a service token in "
          "VEMORA_M2M_TOKEN or " +
          tokenFileHint()));
    }
    return cred;
  }
  return base::fail(base::errorf("rail {} is not a key rail", base::quote(rail)));
}

base::Result<ResultMap> runKeyRail(const base::Context& ctx, std::string_view rail,
                                   const std::string& folder, const std::string& prompt,
                                   const LineCallback& onLine, const vemcode::Access& access) {
  auto cred = keyRailCredential(rail, access);
  if (!cred) return base::fail(cred.error());
  auto model =
      keyRailModels()(cred->Key, cred->Bearer, cred->KeySource, cred->BearerSource,
                      vemcode::ModelName(access.settings), vemcode::ControlURL(access.settings));
  if (!model) return base::fail(model.error());

  auto word = std::make_shared<lastWord>(std::move(*model));
  auto out = std::make_shared<lineWriter>(onLine);
  vemcode::Session session;
  session.Root = folder;
  session.Model = word;
  session.Gate = std::make_shared<alwaysGate>();
  session.Tools = vemcode::DefaultTools();
  session.Out = [out](std::string_view bytes) { return out->Write(bytes); };
  base::Status turn = session.Turn(ctx, prompt);
  session.Close();
  out->flush();

  std::string last =
      turn ? claudeResultLine(word->text(), false) : claudeResultLine(turn.error().message(), true);
  if (onLine) onLine(last);
  ResultMap result = parseStreamResult({last});
  result["runner"] = "vem-code-" + std::string(rail);
  return result;
}

base::Status lineWriter::Write(std::string_view bytes) {
  buf_.append(bytes);
  for (size_t nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.pop_back();
    }
    if (on_ && !base::trimView(line).empty()) on_(claudeTextLine(line));
  }
  return {};
}

void lineWriter::flush() {
  std::string rest = base::trim(buf_);
  buf_.clear();
  if (on_ && !rest.empty()) on_(claudeTextLine(rest));
}

base::Status lastWord::Stream(const base::Context& ctx,
                              const std::vector<vemcode::Message>& messages,
                              const std::vector<vemcode::ToolDef>& tools,
                              const vemcode::DeltaFn& onDelta, vemcode::Reply& reply) {
  base::Status st = inner_->Stream(ctx, messages, tools, onDelta, reply);
  if (std::string t = base::trim(reply.Text); !t.empty()) text_ = std::move(t);
  return st;
}

std::string claudeTextLine(std::string_view text) {
  base::json::Value part = base::json::Value::object();
  part["text"] = std::string(text);
  part["type"] = "text";
  base::json::Value message = base::json::Value::object();
  message["content"] = base::json::Value::array({part});
  base::json::Value line = base::json::Value::object();
  line["message"] = std::move(message);
  line["type"] = "assistant";
  return base::json::encode(line);
}

std::string claudeResultLine(std::string_view text, bool isError) {
  base::json::Value line = base::json::Value::object();
  line["is_error"] = isError;
  line["result"] = std::string(text);
  line["type"] = "result";
  return base::json::encode(line);
}

}  // namespace runner::fleet
