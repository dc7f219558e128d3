#include "runner/internal/orch/orch.h"

#include <utility>

#include "base/strings.h"
#include "base/url.h"

namespace runner::orch {
namespace {

constexpr size_t kErrBodyLimit = 512;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of `s` ends, from `begin` (its first byte); the end of `s` when the
// value is not closed, so that the parser reports what is missing.
size_t valueEnd(std::string_view s, size_t begin) {
  char first = s[begin];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool inString = false;
    for (size_t i = begin; i < s.size(); ++i) {
      char c = s[i];
      if (inString) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          inString = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth <= 0) return i + 1;
      }
    }
    return s.size();
  }
  size_t i = begin;
  while (i < s.size() && !isJSONSpace(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '"') ++i;
  return i;
}

}  // namespace

Client New(std::string baseURL, std::string token, std::string org,
           std::shared_ptr<const base::http::Client> http) {
  while (baseURL.ends_with('/')) baseURL.pop_back();
  Client c;
  c.BaseURL = std::move(baseURL);
  c.Token = std::move(token);
  c.Org = std::move(org);
  c.HTTP = http ? std::move(http) : std::make_shared<const base::http::Client>();
  return c;
}

void Client::auth(base::http::Headers& headers) const {
  if (!Token.empty()) headers.set("Authorization", "Bearer " + Token);
  if (!Org.empty()) headers.set("X-FH-Org-Id", Org);
}

std::string readErr(std::string_view body) {
  body = body.substr(0, kErrBodyLimit);
  return std::string(base::trimView(body));
}

std::string escapeSegment(std::string_view s) {
  if (s == "." || s == "..") {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) out += "%2E";
    return out;
  }
  // The unreserved characters stay as they are.
  return base::percentEncode(s, "-._~");
}

base::Result<Task> decodeTask(std::string_view body) {
  size_t begin = 0;
  while (begin < body.size() && isJSONSpace(body[begin])) ++begin;
  if (begin == body.size()) return base::fail(base::wrap(base::Error(base::kEOF), "decode task"));
  auto v = base::json::parse(body.substr(begin, valueEnd(body, begin) - begin));
  if (!v) return base::fail(base::wrap(std::move(v.error()), "decode task"));
  if (!v->is_object()) {
    return base::fail(base::Error(base::json::kInvalid, "decode task: a task is a JSON object"));
  }
  base::json::Reader r(*v);
  Task t;
  t.ID = r.str("id");
  t.BlockID = r.str("blockId");
  t.Side = r.str("side");
  if (const base::json::Value* p = r.raw("payload")) {
    if (p->is_object()) {
      t.Payload = *p;
    } else {
      r.reject("payload", "not an object");
    }
  }
  if (const base::Error* e = r.error()) return base::fail(base::wrap(*e, "decode task"));
  return t;
}

base::Result<std::optional<Task>> Client::Next(const base::Context& ctx) const {
  base::http::ClientRequest req;
  req.method = "GET";
  req.url = BaseURL + "/tasks/next";
  auth(req.headers);
  auto res = HTTP->send(ctx, req);
  if (!res) return base::fail(std::move(res.error()));
  if (res->status == 204) return std::optional<Task>();
  if (res->status != 200) {
    return base::fail(
        base::errorf("next: unexpected status {}: {}", res->status, readErr(res->body)));
  }
  auto task = decodeTask(res->body);
  if (!task) return base::fail(std::move(task.error()));
  return std::optional<Task>(std::move(*task));
}

base::Status Client::PostResult(const base::Context& ctx, std::string_view taskId,
                                const base::json::Value& result) const {
  // An empty id has no address of its own; "/tasks//result" would name another resource.
  if (taskId.empty()) return base::fail(base::Error("post result: the task has no id"));
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = BaseURL + "/tasks/" + escapeSegment(taskId) + "/result";
  req.body = base::json::encode(base::json::sorted(result));
  req.headers.set("Content-Type", "application/json");
  auth(req.headers);
  auto res = HTTP->send(ctx, req);
  if (!res) return base::fail(std::move(res.error()));
  if (res->status != 200) {
    return base::fail(
        base::errorf("post result: unexpected status {}: {}", res->status, readErr(res->body)));
  }
  return {};
}

}  // namespace runner::orch
