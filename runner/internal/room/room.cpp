#include "runner/internal/room/room.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/http/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace runner::room {
namespace {

constexpr auto kRequestLimit = std::chrono::seconds(20);
constexpr size_t kMaxAnswer = 1u << 20;

// Stops the transfer once the answer is as long as we read.
const base::ErrorKind kEnough{"room: answer cut at its limit"};

std::string roomPath(std::string_view room, std::string_view tail) {
  return "/api/rooms/" + base::http::segmentEscape(room) + std::string(tail);
}

std::string trimmedBase(std::string base) {
  base = base::trim(base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

base::Result<Proposal> proposalOf(const base::json::Value& v) {
  base::json::Reader r(v);
  Proposal p;
  p.id = r.str("id");
  p.participantId = r.str("participantId");
  p.branch = r.str("branch");
  p.summary = r.str("summary");
  p.paths = r.strList("paths");
  p.green = r.boolean("green");
  p.conflicts = r.strList("conflicts");
  p.status = r.str("status");
  if (const base::Error* e = r.error()) return base::fail(*e);
  return p;
}

// The service's error answer as our error.
base::Error failureOf(int status, const std::string& body) {
  auto v = base::json::parse(body);
  if (status == 409 && v && v->is_object()) {
    base::json::Reader r(*v);
    if (r.str("error") == "claimed") {
      Claimed c;
      c.holder = r.str("holder");
      c.paths = r.strList("paths");
      c.expiresAt = r.i64("expiresAt");
      return c.error();
    }
  }
  std::string code, message;
  if (v && v->is_object()) {
    base::json::Reader r(*v);
    code = r.str("error");
    message = r.str("message");
  }
  if (!message.empty()) return base::errorf("room: {} ({})", message, code);
  return base::errorf("room: {}", base::trim(body));
}

}  // namespace

std::string Claimed::text() const {
  std::string joined;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += paths[i];
  }
  base::SysTime at{std::chrono::milliseconds(expiresAt)};
  return fmt::format("{} holds {} until {}", holder, joined, base::formatRFC3339(at));
}

base::Error Claimed::error() const { return base::Error(ErrClaimed, text()); }

std::shared_ptr<Client> New(std::string base, std::string token,
                            std::shared_ptr<const base::http::Client> client) {
  base = trimmedBase(std::move(base));
  if (base.empty() || base::trimView(token).empty()) return nullptr;
  auto c = std::make_shared<Client>();
  c->base_ = std::move(base);
  c->token_ = std::move(token);
  if (!client) {
    base::http::ClientOptions opts;
    opts.timeout = kRequestLimit;
    client = std::make_shared<const base::http::Client>(opts);
  }
  c->client_ = std::move(client);
  return c;
}

base::Result<std::string> Client::exchange(const base::Context& ctx, const std::string& method,
                                           const std::string& path, const std::string& body) const {
  if (!client_) return base::fail(base::Error(ErrNoRoom));
  // The token travels only where nobody on the way can read it.
  if (!base::http::credentialsMayGo(base_)) {
    return base::fail(
        base::Error("the control URL must use https (plain http only to this machine)"));
  }
  base::http::ClientRequest req;
  req.method = method;
  req.url = base_ + path;
  req.headers.set("Authorization", "Bearer " + token_);
  if (!body.empty()) {
    req.headers.set("Content-Type", "application/json");
    req.body = body;
  }
  int status = 0;
  std::string answer;
  auto res = client_->stream(
      ctx, req,
      [&](std::string_view chunk) -> base::Status {
        answer.append(chunk.substr(0, kMaxAnswer - answer.size()));
        if (answer.size() >= kMaxAnswer) return base::fail(base::Error(kEnough));
        return {};
      },
      [&](const base::http::ClientResponse& head) -> base::Status {
        status = head.status;
        return {};
      });
  // Once the answer has begun, a failure to read the rest leaves what was read.
  if (!res && status == 0) return base::fail(res.error());
  if (status < 300) return answer;
  return base::fail(failureOf(status, answer));
}

base::Status Client::Say(const base::Context& ctx, std::string_view room, std::string_view authorId,
                         std::string_view kind, std::string_view text,
                         const std::map<std::string, std::string>& ref) const {
  base::json::Value body = base::json::Value::object();
  body["authorId"] = std::string(authorId);
  body["kind"] = std::string(kind);
  body["text"] = std::string(text);
  if (!ref.empty()) body["ref"] = base::json::sortedObject(ref);
  auto answer = exchange(ctx, "POST", roomPath(room, "/post"), base::json::encode(body));
  if (!answer) return base::fail(answer.error());
  return {};
}

base::Result<std::vector<Proposal>> Client::Proposals(const base::Context& ctx,
                                                      std::string_view room) const {
  auto answer = exchange(ctx, "GET", roomPath(room, "/proposals"), "");
  if (!answer) return base::fail(answer.error());
  auto v = base::json::parse(*answer);
  if (!v) return base::fail(v.error());
  if (!v->is_object())
    return base::fail(base::Error(base::json::kInvalid, "room: the answer is not an object"));
  std::vector<Proposal> out;
  auto it = v->find("proposals");
  if (it == v->end() || it->is_null()) return out;
  if (!it->is_array()) {
    return base::fail(base::Error(base::json::kInvalid, "room: proposals is not a list"));
  }
  for (const auto& item : *it) {
    auto p = proposalOf(item);
    if (!p) return base::fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace runner::room
