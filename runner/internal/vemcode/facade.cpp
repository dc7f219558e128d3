// The model facade client: one POST per model call to the hosted control service, answered by
// a stream of Server-Sent Events in the Anthropic Messages API's streaming shape.

#include <fmt/format.h>

#include <map>

#include "base/env.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/strings.h"
#include "runner/internal/control/control.h"
#include "runner/internal/vemcode/internal.h"

namespace runner::vemcode {
namespace {

namespace json = base::json;

constexpr auto kModelCallLimit = std::chrono::seconds(600);
constexpr std::string_view kDefaultModelName = "anthropic/claude-sonnet-5";
constexpr size_t kMaxLine = 8u << 20;
constexpr size_t kDoorBodyLimit = 65536;
constexpr size_t kDetailLimit = 400;

// Sorted keys all the way down, as a free map is written.
json::Value sortedDeep(const json::Value& v) {
  if (v.is_object()) {
    std::map<std::string, json::Value> m;
    for (const auto& [k, val] : v.items()) m[k] = sortedDeep(val);
    json::Value out = json::Value::object();
    for (auto& [k, val] : m) out[k] = std::move(val);
    return out;
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(sortedDeep(e));
    return out;
  }
  return v;
}

void member(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  json::appendString(out, key);
  out += ':';
}

base::Status appendPart(std::string& out, const Part& p) {
  out += '{';
  bool first = true;
  member(out, first, "type");
  json::appendString(out, p.type);
  auto str = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    member(out, first, key);
    json::appendString(out, v);
  };
  str("text", p.text);
  str("id", p.id);
  str("name", p.name);
  if (!p.args.empty()) {
    auto compact = compactJSON(p.args);
    if (!compact) {
      return base::fail(base::errorf("json: the arguments of tool call {} are not valid JSON",
                                     base::quote(p.id)));
    }
    member(out, first, "args");
    out += *compact;
  }
  str("content", p.content);
  if (p.isError) {
    member(out, first, "isError");
    out += "true";
  }
  out += '}';
  return {};
}

class FacadeModel : public vemcode::Model {
 public:
  FacadeModel(std::string base, Credential cred, std::string model, base::Duration timeout)
      : base_(std::move(base)), cred_(std::move(cred)), model_(std::move(model)) {
    base::http::ClientOptions opts;
    opts.timeout = timeout;
    client_ = std::make_shared<base::http::Client>(opts);
  }

  base::Status Stream(const base::Context& ctx, const std::vector<Message>& messages,
                      const std::vector<ToolDef>& tools, const DeltaFn& onDelta,
                      Reply& reply) override {
    reply = Reply{};
    auto body = encodeStreamRequest(model_, messages, tools, maxTokens_);
    if (!body) return base::fail(body.error());
    if (auto ok = checkControlURL(base_); !ok) return ok;

    base::http::ClientRequest req;
    req.method = "POST";
    req.url = base_ + "/api/llm/stream";
    req.body = std::move(*body);
    req.headers.set("content-type", "application/json");
    req.headers.set("accept", "text/event-stream");
    cred_.Apply(req.headers);

    int status = 0;
    std::string errBody;
    std::optional<base::Error> unreached;
    ChunkSource source = [&](const ChunkFn& sink) -> base::Status {
      auto res = client_->stream(
          ctx, req,
          [&](std::string_view chunk) -> base::Status {
            if (status == 200) return sink(chunk);
            if (errBody.size() < kDoorBodyLimit) {
              errBody.append(chunk.substr(0, kDoorBodyLimit - errBody.size()));
            }
            return {};
          },
          [&](const base::http::ClientResponse& head) -> base::Status {
            status = head.status;
            return {};
          });
      if (!res) {
        if (status == 0) {
          unreached = res.error();
          return {};
        }
        return base::fail(res.error());
      }
      return {};
    };
    base::Status st = collect(source, onDelta, reply);
    if (unreached) return base::fail(base::wrapf(*unreached, "could not reach the model: {}"));
    if (status != 200) {
      reply = Reply{};
      return base::fail(doorError(status, errBody));
    }
    return st;
  }

 private:
  std::string base_;
  Credential cred_;
  std::string model_;
  std::shared_ptr<base::http::Client> client_;
  // Nothing sets a ceiling of answer tokens; the facade picks its own.
  int64_t maxTokens_ = 0;
};

}  // namespace

// ---- credentials and settings ----

void Credential::Apply(base::http::Headers& headers) const {
  if (!Key.empty()) headers.set("X-FH-Anthropic-Key", Key);
  if (!Bearer.empty()) headers.set("Authorization", "Bearer " + Bearer);
}

std::string Credential::Warn() const {
  if (!Key.empty() && !Bearer.empty()) {
    return fmt::format("using your own key from {} and the service token from {}", KeySource,
                       BearerSource);
  }
  if (!Key.empty()) return fmt::format("using your own key from {}", KeySource);
  if (!Bearer.empty()) {
    return fmt::format("using the platform's key through the service token from {}", BearerSource);
  }
  return "";
}

std::pair<std::string, std::string> tokenFromFile(std::string_view home) {
  if (home.empty()) return {};
  auto content = base::fs::readFile(base::fs::join(home, ".vemora", "m2m.token"), 1 << 20);
  if (!content) return {};
  std::string token = base::trim(*content);
  if (token.empty()) return {};
  return {token, "~/.vemora/m2m.token"};
}

base::Result<Credential> Resolve(const Access& access) {
  Credential c;
  for (const char* name : {"VEMORA_LLM_KEY", "ANTHROPIC_API_KEY"}) {
    std::string v = base::trim(access.settings.get(name));
    if (!v.empty()) {
      c.Key = v;
      c.KeySource = name;
      break;
    }
  }
  c.Bearer = base::trim(access.settings.get("VEMORA_M2M_TOKEN"));
  if (!c.Bearer.empty()) {
    c.BearerSource = "VEMORA_M2M_TOKEN";
  } else {
    std::tie(c.Bearer, c.BearerSource) = tokenFromFile(access.home);
  }
  if (c.Key.empty() && c.Bearer.empty()) return base::fail(base::Error(ErrNoCredentials));
  return c;
}

std::string ControlURL(const base::Environment& settings) {
  return control::BaseURL(settings.get("VEMORA_CONTROL_URL"));
}

std::string ModelName(const base::Environment& settings) {
  std::string v = base::trim(settings.get("VEMORA_LLM_MODEL"));
  return v.empty() ? std::string(kDefaultModelName) : v;
}

std::shared_ptr<vemcode::Model> facadeModelAt(std::string base, Credential cred, std::string model,
                                              base::Duration timeout) {
  return std::make_shared<FacadeModel>(std::move(base), std::move(cred), std::move(model), timeout);
}

base::Result<std::shared_ptr<vemcode::Model>> ModelWith(std::string key, std::string bearer,
                                                        std::string keySource,
                                                        std::string bearerSource,
                                                        std::string modelName,
                                                        std::string controlURL) {
  if (base::trimUnicodeView(modelName).empty()) modelName = kDefaultModelName;
  if (key.empty() && bearer.empty()) return base::fail(base::Error(ErrNoCredentials));
  Credential cred{std::move(key), std::move(bearer), std::move(keySource), std::move(bearerSource)};
  return facadeModelAt(std::move(controlURL), std::move(cred), std::move(modelName),
                       kModelCallLimit);
}

base::Status checkControlURL(std::string_view base) {
  if (base::http::credentialsMayGo(base)) return {};
  return base::fail(
      base::Error("the control URL must use https (plain http only to this machine)"));
}

// ---- the request ----

base::Result<std::string> encodeStreamRequest(const std::string& model,
                                              const std::vector<Message>& messages,
                                              const std::vector<ToolDef>& tools,
                                              int64_t maxTokens) {
  std::string out = "{";
  bool first = true;
  member(out, first, "model");
  json::appendString(out, model);
  member(out, first, "messages");
  out += '[';
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"role\":";
    json::appendString(out, messages[i].role);
    out += ",\"content\":[";
    for (size_t j = 0; j < messages[i].content.size(); ++j) {
      if (j > 0) out += ',';
      if (auto st = appendPart(out, messages[i].content[j]); !st) return base::fail(st.error());
    }
    out += "]}";
  }
  out += ']';
  if (!tools.empty()) {
    member(out, first, "tools");
    out += '[';
    for (size_t i = 0; i < tools.size(); ++i) {
      if (i > 0) out += ',';
      json::Value t = json::Value::object();
      t["name"] = tools[i].name;
      json::omitEmpty(t, "description", tools[i].description);
      t["parameters"] =
          tools[i].parameters.is_null() ? json::Value::object() : sortedDeep(tools[i].parameters);
      json::appendTo(out, t);
    }
    out += ']';
  }
  if (maxTokens != 0) {
    member(out, first, "maxTokens");
    out += std::to_string(maxTokens);
  }
  out += '}';
  return out;
}

// ---- the answer ----

base::Status dispatch(std::string_view data, std::map<int64_t, ToolSlot>& slots,
                      const EventFn& fn) {
  auto parsed = json::parse(data);
  if (!parsed || !parsed->is_object()) return {};
  const json::Value& v = *parsed;
  StreamEvent e;
  e.Type = json::strAt(v, "type");
  e.Index = json::i64At(v, "index");
  if (e.Type == "error") {
    e.ErrorMessage = json::strAt(json::objectAt(v, "error"), "message");
    if (e.ErrorMessage.empty()) e.ErrorMessage = "the provider reported an error mid-stream";
    if (auto st = fn(e); !st) return st;
    return base::fail(base::errorf("model stream error: {}", e.ErrorMessage));
  }
  if (e.Type == "message_start") {
    const json::Value& msg = json::objectAt(v, "message");
    e.Model = json::strAt(msg, "model");
    e.InputTokens = json::i64At(json::objectAt(msg, "usage"), "input_tokens");
    e.OutputTokens = json::i64At(json::objectAt(msg, "usage"), "output_tokens");
    return fn(e);
  }
  if (e.Type == "message_delta") {
    e.StopReason = json::strAt(json::objectAt(v, "delta"), "stop_reason");
    e.OutputTokens = json::i64At(json::objectAt(v, "usage"), "output_tokens");
    return fn(e);
  }
  if (e.Type == "content_block_start") {
    const json::Value& block = json::objectAt(v, "content_block");
    if (json::strAt(block, "type") != "tool_use") return {};
    ToolSlot slot{json::strAt(block, "id"), json::strAt(block, "name"), ""};
    e.ToolID = slot.id;
    e.ToolName = slot.name;
    slots[e.Index] = std::move(slot);
    return fn(e);
  }
  if (e.Type == "content_block_delta") {
    const json::Value& delta = json::objectAt(v, "delta");
    std::string kind = json::strAt(delta, "type");
    if (kind == "text_delta") {
      e.Text = json::strAt(delta, "text");
      if (e.Text.empty()) return {};
      return fn(e);
    }
    if (kind == "input_json_delta") {
      auto it = slots.find(e.Index);
      if (it == slots.end()) return {};
      e.ArgsFragment = json::strAt(delta, "partial_json");
      it->second.json += e.ArgsFragment;
      return fn(e);
    }
    return {};
  }
  if (e.Type == "content_block_stop") {
    auto it = slots.find(e.Index);
    if (it == slots.end()) return {};
    ToolSlot slot = std::move(it->second);
    slots.erase(it);
    std::string args = base::trim(slot.json);
    e.ToolArgs = args.empty() ? "{}" : args;
    e.ToolID = slot.id;
    e.ToolName = slot.name;
    return fn(e);
  }
  return {};
}

ChunkSource TextSource(std::string text) {
  return [text = std::move(text)](const ChunkFn& sink) { return sink(text); };
}

base::Status DecodeSSE(const ChunkSource& source, const EventFn& fn) {
  std::map<int64_t, ToolSlot> slots;
  std::string pending;
  bool hasPending = false;
  std::string buf;
  std::optional<base::Error> own;  // an error of ours, answered as it is

  auto endEvent = [&]() -> base::Status {
    if (!hasPending) return {};
    std::string data = std::move(pending);
    pending.clear();
    hasPending = false;
    if (data.empty() || data == "[DONE]") return {};
    return dispatch(data, slots, fn);
  };
  auto onLine = [&](std::string_view line) -> base::Status {
    if (line.empty()) return endEvent();
    if (line.starts_with("data:")) {
      std::string_view rest = line.substr(5);
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      if (hasPending && !pending.empty()) pending += '\n';
      pending += rest;
      hasPending = true;
    }
    // Comments, "event:" and "id:" lines and anything else: the kind comes from the data.
    return {};
  };
  ChunkFn sink = [&](std::string_view chunk) -> base::Status {
    buf.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto st = onLine(line); !st) {
        own = st.error();
        return st;
      }
    }
    buf.erase(0, start);
    if (buf.size() > kMaxLine) {
      own = base::Error("reading the model stream: a line is longer than 8 MiB");
      return base::fail(*own);
    }
    return {};
  };
  if (auto st = source(sink); !st) {
    if (own) return base::fail(*own);
    return base::fail(base::wrapf(st.error(), "reading the model stream: {}"));
  }
  if (!buf.empty()) {
    std::string_view line(buf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto st = onLine(line); !st) return st;
  }
  return endEvent();
}

base::Status collect(const ChunkSource& source, const DeltaFn& onDelta, Reply& reply) {
  return DecodeSSE(source, [&](const StreamEvent& e) -> base::Status {
    if (e.Type == "message_start") {
      reply.Model = e.Model;
      reply.InputTokens = e.InputTokens;
    } else if (e.Type == "message_delta") {
      if (!e.StopReason.empty()) reply.Stop = e.StopReason;
      if (e.OutputTokens > 0) reply.OutputTokens = e.OutputTokens;
    } else if (e.Type == "content_block_delta" && !e.Text.empty()) {
      reply.Text += e.Text;
      if (onDelta) return onDelta(Delta{e.Text, "", ""});
    } else if (e.Type == "content_block_stop") {
      reply.Calls.push_back(ToolCall{e.ToolID, e.ToolName, e.ToolArgs});
      if (onDelta) return onDelta(Delta{"", e.ToolName, e.ToolArgs});
    }
    return {};
  });
}

base::Error doorError(int status, std::string_view body) {
  body = body.substr(0, kDoorBodyLimit);
  std::string code, message;
  if (auto v = json::parse(body); v && v->is_object()) {
    code = json::strAt(*v, "error");
    message = json::strAt(*v, "message");
  }
  std::string detail = base::trim(message);
  if (detail.empty()) detail = base::trim(body);
  if (detail.size() > kDetailLimit) detail = detail.substr(0, kDetailLimit) + "…";
  if (status == 429 || code == "limit_exceeded") {
    return base::errorf(
        "the daily request limit is spent: {} (your own key in VEMORA_LLM_KEY does not use this "
        "budget)",
        detail);
  }
  if (status == 401) {
    return base::errorf(
        "the facade refused the credentials: {} (a service token belongs in VEMORA_M2M_TOKEN or "
        "~/.vemora/m2m.token)",
        detail);
  }
  return base::errorf("the model door answered {}: {}", status, detail);
}

}  // namespace runner::vemcode
