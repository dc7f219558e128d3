#include "runner/internal/llm/client.h"

#include <utility>

#include "base/json.h"
#include "base/strings.h"

namespace runner::llm {
namespace json = base::json;

namespace {

// Stops reading the answer once kMaxAnswer bytes are in.
const base::ErrorKind kCut{"llm: answer cut"};

std::string_view trimBase(std::string_view base) {
  base = base::trimView(base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

std::string joinTexts(const json::Value& list, bool typed) {
  std::string out;
  for (const auto& el : list) {
    if (typed) {
      // An untyped part, or one typed "", counts as text.
      const json::Value* type = json::member(el, "type");
      if (type != nullptr && (!type->is_string() || (*type != "" && *type != "text"))) continue;
    }
    out += json::strAt(el, "text");
  }
  return out;
}

}  // namespace

std::shared_ptr<Client> New(std::string_view base, std::string_view token, std::string_view model,
                            base::Duration timeout, std::shared_ptr<base::http::Client> http) {
  std::string_view b = trimBase(base);
  std::string_view t = base::trimView(token);
  if (b.empty() || t.empty()) return nullptr;
  // The owner's token never goes out in the clear.
  if (!base::http::credentialsMayGo(b)) return nullptr;
  std::shared_ptr<Client> c(new Client());
  c->base_ = std::string(b);
  c->token_ = std::string(t);
  std::string_view m = base::trimView(model);
  c->model_ = std::string(m.empty() ? kDefaultModel : m);
  c->timeout_ = timeout <= base::Duration::zero() ? base::Duration(kDefaultTimeout) : timeout;
  if (!http) {
    base::http::ClientOptions opts;
    opts.timeout = c->timeout_;
    http = std::make_shared<base::http::Client>(opts);
  }
  c->http_ = std::move(http);
  return c;
}

bool Ready(const Client* c) { return c != nullptr && c->Ready(); }

std::string Model(const Client* c) { return c == nullptr ? std::string() : c->Model(); }

base::Result<std::string> Client::Complete(const base::Context& ctx, std::string_view system,
                                           std::string_view user, int maxTokens) const {
  json::Value body = json::Value::object();
  body["model"] = model_;
  json::Value msg = json::Value::object();
  msg["role"] = "user";
  msg["content"] = std::string(user);
  body["messages"] = json::Value::array({msg});
  if (!system.empty()) body["system"] = std::string(system);
  if (maxTokens != 0) body["maxTokens"] = maxTokens;

  auto [callCtx, cancel] = base::withTimeout(ctx, timeout_);
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = base_ + "/api/llm/complete";
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + token_);
  req.body = json::encode(body);

  int status = 0;
  std::string answer;
  auto sent = http_->stream(
      callCtx, req,
      [&](std::string_view chunk) -> base::Status {
        size_t room = kMaxAnswer - answer.size();
        answer.append(chunk.substr(0, room));
        if (chunk.size() > room) return base::fail(base::Error(kCut));
        return {};
      },
      [&](const base::http::ClientResponse& head) -> base::Status {
        status = head.status;
        return {};
      });
  cancel();
  if (!sent && !sent.error().is(kCut)) return base::fail(sent.error());
  if (sent) status = sent->status;

  if (status < 400) {
    std::string text = ParseCompletion(answer);
    if (base::trimView(text).empty()) {
      return base::fail(base::Error("llm: the model returned nothing"));
    }
    return text;
  }
  return base::fail(base::Error("llm: " + errorText(answer, status)));
}

std::string ParseCompletion(std::string_view body) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return {};
  if (std::string t = joinTexts(json::arrayAt(*v, "content"), true); !t.empty()) return t;
  if (const json::Value& choices = json::arrayAt(*v, "choices"); !choices.empty()) {
    const json::Value& message = json::objectAt(choices[0], "message");
    if (std::string t = json::strAt(message, "content"); !t.empty()) return t;
  }
  if (const json::Value& candidates = json::arrayAt(*v, "candidates"); !candidates.empty()) {
    const json::Value& parts = json::arrayAt(json::objectAt(candidates[0], "content"), "parts");
    if (std::string t = joinTexts(parts, false); !t.empty()) return t;
  }
  return {};
}

std::string errorText(std::string_view body, int status) {
  if (auto v = json::parse(body); v && v->is_object()) {
    auto textOrAbsent = [&](const char* key) {
      auto it = v->find(key);
      return it == v->end() || it->is_string() || it->is_null();
    };
    std::string err = json::strAt(*v, "error"), msg = json::strAt(*v, "message");
    if (textOrAbsent("error") && textOrAbsent("message")) {
      if (!msg.empty()) return msg;
      if (!err.empty()) return err;
    }
    std::string nested = json::strAt(json::objectAt(*v, "error"), "message");
    if (!nested.empty()) return nested;
  }
  return "provider answered " + std::to_string(status);
}

}  // namespace runner::llm
