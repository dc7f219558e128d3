#include "runner/internal/lanes/model.h"

#include <chrono>
#include <utility>

#include "base/http/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "runner/internal/lanes/command.h"

namespace runner::lanes {

namespace {

using base::json::Value;

constexpr auto kModelTimeout = std::chrono::seconds(120);

const base::ErrorKind kEnough{"reply limit reached"};

const base::http::Client& sharedClient() {
  static const base::http::Client client;
  return client;
}

}  // namespace

std::string systemPrompt(const core::model::BlockDef& def) {
  std::string p = "You are executing ONE Vemora block: " + def.Name;
  if (def.Metadata.is_object()) {
    auto it = def.Metadata.find("description");
    if (it != def.Metadata.end() && it->is_string() && !it->get<std::string>().empty()) {
      p += " — " + it->get<std::string>();
    }
  }
  p += ".\nReply with ONE JSON object and nothing else, carrying exactly these keys:\n";
  for (const auto& port : core::model::orEmpty(def.Outputs)) {
    p += "  " + port.Name + ": " + port.Type;
    if (!port.Description.empty()) p += " — " + port.Description;
    p += "\n";
  }
  return p;
}

std::string userPrompt(const core::port::Values& inputs) {
  if (inputs.empty()) return "null";
  return compactJSON(base::json::sortedObject(inputs));
}

base::Result<core::port::Values> decodeOutputs(std::string_view reply,
                                               const core::model::BlockDef& def) {
  std::string_view t = base::trimView(reply);
  if (t.size() >= 7 && t.starts_with("```json")) t.remove_prefix(7);
  if (t.size() >= 3 && t.starts_with("```")) t.remove_prefix(3);
  if (t.size() >= 3 && t.ends_with("```")) t.remove_suffix(3);
  t = base::trimView(t);
  if (auto v = base::json::parse(t); v && (v->is_object() || v->is_null())) return valuesOf(*v);
  const auto& outs = core::model::orEmpty(def.Outputs);
  if (outs.size() == 1 && outs[0].Type == "string") {
    return core::port::Values{{outs[0].Name, Value(std::string(t))}};
  }
  return base::fail(base::Error("reply is not the declared output object"));
}

base::Result<core::port::Values> HTTPModel::Run(const base::Context& ctx,
                                                const core::model::BlockDef& def,
                                                const core::port::Values& inputs) {
  std::string base = Endpoint;
  while (base.ends_with('/')) base.pop_back();
  // The key travels only where nobody on the way can read it.
  if (!APIKey.empty() && !base::http::credentialsMayGo(base)) {
    return base::fail(base::errorf(
        "lane {}: an API key travels only over https (plain http only to this machine)", LaneID));
  }

  Value messages = Value::array();
  messages.push_back(Value{{"role", "system"}, {"content", systemPrompt(def)}});
  messages.push_back(Value{{"role", "user"}, {"content", userPrompt(inputs)}});
  Value body = Value::object();
  body["model"] = Model;
  body["messages"] = std::move(messages);
  body["stream"] = false;

  base::http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.headers.set("Content-Type", "application/json");
  if (!APIKey.empty()) req.headers.set("Authorization", "Bearer " + APIKey);
  req.body = base::json::encode(body);

  auto [callCtx, cancel] = base::withTimeout(
      ctx, Timeout > base::Duration::zero() ? Timeout : base::Duration(kModelTimeout));
  const base::http::Client& client = HTTP ? *HTTP : sharedClient();
  int status = 0;
  std::string answer;
  auto res = client.stream(
      callCtx, req,
      [&](std::string_view chunk) -> base::Status {
        answer.append(chunk.substr(0, kMaxReplyBytes - answer.size()));
        if (answer.size() >= kMaxReplyBytes) return base::fail(base::Error(kEnough));
        return {};
      },
      [&](const base::http::ClientResponse& head) -> base::Status {
        status = head.status;
        return {};
      });
  cancel();
  if (!res && !res.error().is(kEnough)) {
    if (status == 0) return base::fail(base::wrapf(res.error(), "lane {}: {}", LaneID));
    return base::fail(res.error());
  }
  if (status != 200) {
    return base::fail(base::errorf("lane {}: model endpoint returned {} {}", LaneID, status,
                                   base::http::statusText(status)));
  }

  auto reply = base::json::parse(answer);
  if (!reply) {
    return base::fail(base::wrapf(reply.error(), "lane {}: reply does not parse: {}", LaneID));
  }
  if (!reply->is_object()) {
    return base::fail(base::errorf("lane {}: reply does not parse: not a JSON object", LaneID));
  }
  std::string content;
  const Value* choices = nullptr;
  if (auto it = reply->find("choices"); it != reply->end()) choices = &*it;
  if (choices != nullptr && !choices->is_null() && !choices->is_array()) {
    return base::fail(base::errorf("lane {}: reply does not parse: choices is not a list", LaneID));
  }
  if (choices == nullptr || choices->is_null() || choices->empty()) {
    return base::fail(base::errorf("lane {}: reply carries no choices", LaneID));
  }
  const Value& first = (*choices)[0];
  if (first.is_object()) {
    auto m = first.find("message");
    if (m != first.end() && m->is_object()) {
      auto c = m->find("content");
      if (c != m->end() && c->is_string()) content = c->get<std::string>();
    }
  }
  auto outputs = decodeOutputs(content, def);
  if (!outputs) return base::fail(base::wrapf(outputs.error(), "lane {}: {}", LaneID));

  if (OnUsage) {
    Usage u;
    u.Lane = LaneID;
    u.Block = def.ID;
    u.Model = Model;
    if (auto it = reply->find("usage"); it != reply->end() && it->is_object()) {
      auto count = [&](const char* key) -> int64_t {
        auto n = it->find(key);
        return n != it->end() && n->is_number_integer() ? n->get<int64_t>() : 0;
      };
      u.InputTokens = count("prompt_tokens");
      u.OutputTokens = count("completion_tokens");
    }
    OnUsage(u);
  }
  return outputs;
}

}  // namespace runner::lanes
