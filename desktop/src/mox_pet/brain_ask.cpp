#include "desktop/src/mox_pet/brain_ask.h"

#include "base/context.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "desktop/src/runner_link/runner_client.h"

namespace desktop::mox_pet {

namespace {

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

bool acceptedKind(std::string_view mime) {
  std::string kind = base::lowerASCII(base::trimUnicodeView(mime));
  return kind == "image/png" || kind == "image/jpeg" || kind == "image/webp" || kind == "image/gif";
}

}  // namespace

std::optional<std::string> check_shot(const ShotPicture& shot) {
  if (!acceptedKind(shot.mime)) {
    return "MOX takes pictures, not «" + shot.mime + "» — png, jpeg, webp or gif";
  }
  if (shot.data.empty()) return "that picture arrived empty";
  if (shot.data.size() > MAX_SHOT_CHARS) return "that picture is too big to carry — crop it first";
  return std::nullopt;
}

std::string brain_request_body(std::string_view question, const std::optional<ShotPicture>& shot) {
  using base::json::Value;
  Value message = Value::object();
  message["role"] = "user";
  if (shot) {
    message["content"] =
        Value::array({Value{{"type", "text"}, {"text", std::string(question)}},
                      Value{{"type", "image"}, {"mime", shot->mime}, {"data", shot->data}}});
  } else {
    message["content"] = std::string(question);
  }
  // Members in name order at every level.
  return base::json::encode(base::json::sorted(Value{{"messages", Value::array({message})}}));
}

std::expected<std::string, std::string> read_brain_events(std::string_view body) {
  auto parsed = base::json::parse(body);
  if (!parsed) return failure("the assistant answered with something that is not JSON");
  const base::json::Value& top = *parsed;
  if (top.is_object()) {
    if (const auto* reason = base::json::member(top, "reason"); reason && reason->is_string()) {
      return failure(reason->get<std::string>());
    }
    if (const auto* message = base::json::member(top, "message");
        message && message->is_string() && top.contains("error")) {
      return failure(message->get<std::string>());
    }
    if (const auto* events = base::json::member(top, "events"); events && events->is_array()) {
      std::string answer;
      std::optional<std::string> lastError;
      for (const auto& e : *events) {
        if (!e.is_object()) continue;
        const auto* type = base::json::member(e, "type");
        if (type == nullptr || !type->is_string()) continue;
        if (*type == "text") {
          if (const auto* delta = base::json::member(e, "delta"); delta && delta->is_string()) {
            answer += delta->get<std::string>();
          }
        } else if (*type == "error") {
          if (const auto* m = base::json::member(e, "message"); m && m->is_string()) {
            lastError = m->get<std::string>();
          }
        }
      }
      std::string_view trimmed = base::trimUnicodeView(answer);
      if (!trimmed.empty()) return std::string(trimmed);
      return failure(lastError.value_or("the assistant said nothing at all"));
    }
  }
  return failure("the assistant answered without any events");
}

std::expected<std::string, std::string> brain_ask(std::string_view web, std::string_view token,
                                                  const KeyHeaders& keys, std::string_view question,
                                                  const std::optional<ShotPicture>& shot,
                                                  std::chrono::milliseconds limit) {
  while (web.ends_with('/')) web.remove_suffix(1);
  base::http::Client client(runner_link::client_options(limit));
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(web) + "/api/assistant/chat?stream=0";
  req.headers.add("authorization", runner_link::bearer(token));
  req.headers.add("content-type", "application/json");
  for (const auto& [name, key] : keys) req.headers.add(name, key);
  req.body = brain_request_body(question, shot);

  auto answer = client.send(base::Context::background(), req);
  if (!answer) return failure("the assistant is out of reach: " + answer.error().message());
  if (answer->status < 400) {
    if (!base::validUtf8(answer->body)) {
      return failure("the answer would not read: the body is not valid UTF-8");
    }
    return read_brain_events(answer->body);
  }
  std::string_view body = base::validUtf8(answer->body) ? answer->body : std::string_view();
  auto read = read_brain_events(body);
  if (!read && !read.error().empty()) return failure(read.error());
  return failure("the assistant refused with " + std::to_string(answer->status));
}

}  // namespace desktop::mox_pet
