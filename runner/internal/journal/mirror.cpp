#include "runner/internal/journal/mirror.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "base/host.h"
#include "base/http/http.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace runner::journal {
namespace json = base::json;

namespace {

constexpr std::string_view kContext = "Vemora";
constexpr std::string_view kGroup = "Машина";

void stderrLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "journal-mirror: %s %.*s\n", stamp, static_cast<int>(text.size()),
               text.data());
}

// One path segment, so an id from the service cannot reach another path; dots too, since
// clients fold "." and ".." segments away.
std::string segment(std::string_view id) {
  std::string out;
  for (char c : base::http::segmentEscape(id)) {
    if (c == '.') {
      out += "%2E";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The id an answer carries under `what`; an answer without one fails, so that no later request
// goes to an empty path segment and the next event tries again.
base::Result<std::string> idIn(const json::Value& answer, std::string_view what,
                               std::string_view path) {
  std::string id = json::strAt(json::objectAt(answer, what), "id");
  if (id.empty()) return base::fail(base::errorf("POST {}: the answer has no {} id", path, what));
  return id;
}

}  // namespace

std::shared_ptr<Mirror> NewMirror(std::string_view base, std::string token, std::string_view node,
                                  MirrorLogger logger, std::shared_ptr<base::http::Client> client) {
  if (base::trimView(token).empty() || base::trimView(base).empty()) return nullptr;
  // The token goes only where the model facade's client would send it.
  if (!base::http::credentialsMayGo(base)) return nullptr;
  std::shared_ptr<Mirror> m(new Mirror());
  m->logger_ = logger ? std::move(logger) : MirrorLogger(stderrLine);
  if (!client) {
    base::http::ClientOptions opts;
    opts.timeout = std::chrono::seconds(10);
    client = std::make_shared<base::http::Client>(opts);
  }
  m->client_ = std::move(client);
  std::string name = base::trim(node);
  if (name.empty()) name = base::hostName();
  if (name.empty()) name = "this machine";
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  m->base_ = std::string(base);
  m->token_ = std::move(token);
  m->authorID_ = "runner/" + name;
  m->queue_ = std::make_unique<base::BoundedQueue<Event>>(64);
  std::tie(m->ctx_, m->cancel_) = base::withCancel(base::Context::background());
  Mirror* raw = m.get();
  m->thread_ = std::jthread([raw, name] { raw->pump(name); });
  return m;
}

Mirror::~Mirror() {
  Close();
  {
    std::unique_lock lk(mu_);
    doneCv_.wait_until(lk, *drainUntil_, [this] { return done_; });
  }
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void Mirror::Send(const Event& e) {
  // After Close the event is already in the file; dropping it is all there is to do.
  if (!queue_->tryPush(e) && !queue_->closed()) {
    log("queue full, dropping " + e.source + "/" + e.kind);
  }
}

void Mirror::Close() {
  std::call_once(once_, [this] {
    {
      std::lock_guard lk(mu_);
      drainUntil_ = std::chrono::steady_clock::now() + kDrain;
    }
    queue_->close();
  });
}

void Mirror::pump(const std::string& node) {
  // A thread never dies of an exception: a bad event is logged and the pump goes on.
  for (;;) {
    auto e = queue_->pop(ctx_);
    if (!e) break;
    {
      std::lock_guard lk(mu_);
      if (drainUntil_ && std::chrono::steady_clock::now() >= *drainUntil_) {
        size_t dropped = 1 + queue_->size();
        while (queue_->tryPop()) {
        }
        log("closing, dropping " + std::to_string(dropped) + " queued events");
        break;
      }
    }
    try {
      auto id = session(node);
      if (!id) {
        log("no session: " + id.error().message());
        continue;
      }
      if (auto sent = note(*id, line(*e)); !sent) {
        log("note failed: " + sent.error().message());
        std::lock_guard lk(mu_);
        sessionID_.clear();
      }
    } catch (const std::exception& ex) {
      log(std::string("mirror failed: ") + ex.what());
    }
  }
  std::lock_guard lk(mu_);
  done_ = true;
  doneCv_.notify_all();
}

base::Result<std::string> Mirror::session(const std::string& title) {
  {
    std::lock_guard lk(mu_);
    if (!sessionID_.empty()) return sessionID_;
  }
  auto topic = ensureTopic(title);
  if (!topic) return topic;
  json::Value body = json::Value::object();
  body["origin"] = "desktop";
  body["provider"] = "local";
  body["title"] = title;
  json::Value answer;
  std::string path = "/api/ctx/topics/" + segment(*topic) + "/sessions";
  if (auto ok = post(path, body, &answer); !ok) return base::fail(ok.error());
  auto id = idIn(answer, "session", path);
  if (!id) return id;
  std::lock_guard lk(mu_);
  sessionID_ = *id;
  return id;
}

base::Result<std::string> Mirror::ensureTopic(const std::string& title) {
  json::Value tree;
  if (auto ok = get("/api/ctx/tree", tree); !ok) return base::fail(ok.error());
  bool sawContext = false;
  std::string contextID;
  for (const json::Value& c : json::arrayAt(tree, "contexts")) {
    if (json::strAt(c, "name") != kContext) continue;
    for (const json::Value& g : json::arrayAt(c, "groups")) {
      if (json::strAt(g, "name") != kGroup) continue;
      for (const json::Value& t : json::arrayAt(g, "topics")) {
        if (json::strAt(t, "title") != title) continue;
        std::string id = json::strAt(t, "id");
        if (id.empty()) {
          return base::fail(
              base::errorf("GET /api/ctx/tree: topic {} has no id", base::quote(title)));
        }
        return id;
      }
      return createTopic(json::strAt(g, "id"), title);
    }
    sawContext = true;
    contextID = json::strAt(c, "id");
  }
  if (!sawContext) {
    json::Value body = json::Value::object();
    body["name"] = kContext;
    json::Value answer;
    if (auto ok = post("/api/ctx/contexts", body, &answer); !ok) return base::fail(ok.error());
    auto id = idIn(answer, "context", "/api/ctx/contexts");
    if (!id) return id;
    contextID = std::move(*id);
  }
  json::Value body = json::Value::object();
  body["contextId"] = contextID;
  body["name"] = kGroup;
  json::Value answer;
  if (auto ok = post("/api/ctx/groups", body, &answer); !ok) return base::fail(ok.error());
  auto groupID = idIn(answer, "group", "/api/ctx/groups");
  if (!groupID) return groupID;
  return createTopic(*groupID, title);
}

base::Result<std::string> Mirror::createTopic(const std::string& groupID,
                                              const std::string& title) {
  json::Value body = json::Value::object();
  body["groupId"] = groupID;
  body["title"] = title;
  json::Value answer;
  if (auto ok = post("/api/ctx/topics", body, &answer); !ok) return base::fail(ok.error());
  return idIn(answer, "topic", "/api/ctx/topics");
}

base::Status Mirror::note(const std::string& sessionID, const std::string& text) {
  json::Value body = json::Value::object();
  body["authorId"] = authorID_;
  body["provider"] = "local";
  body["role"] = "assistant";
  body["text"] = text;
  return post("/api/ctx/sessions/" + segment(sessionID) + "/note", body, nullptr);
}

base::Status Mirror::do_(std::string_view method, const std::string& path, const json::Value* body,
                         json::Value* answer) {
  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = base_ + path;
  req.headers.set("Authorization", "Bearer " + token_);
  if (body) {
    req.body = json::encode(*body);
    req.headers.set("Content-Type", "application/json");
  }
  auto resp = client_->send(ctx_, req);
  if (!resp) return base::fail(resp.error());
  if (resp->status >= 400) {
    std::string status = std::to_string(resp->status);
    std::string_view reason = base::http::statusText(resp->status);
    if (!reason.empty()) status += " " + std::string(reason);
    return base::fail(base::errorf("{} {}: {}", method, path, status));
  }
  if (answer) {
    auto v = json::parse(resp->body);
    if (!v) return base::fail(v.error());
    *answer = std::move(*v);
  }
  return {};
}

std::string line(const Event& e) {
  std::string head;
  if (e.kind == "note") {
    head = "заметка";
  } else if (e.kind == "session") {
    head = "сессия";
  } else if (e.kind == "fix") {
    head = "починка";
  } else {
    head = e.kind;
  }
  if (!e.source.empty() && e.source != e.kind) head += " · " + e.source;
  if (!e.project.empty()) head += " · " + e.project;
  std::string title = base::trim(e.title);
  if (title.empty()) return head;
  size_t points = 0, cut = std::string::npos;
  for (size_t i = 0; i < title.size();) {
    char32_t cp;
    size_t n = base::decodeUtf8(title, i, cp);
    if (n == 0) n = 1;
    if (points == 279) cut = i;
    ++points;
    i += n;
  }
  if (points > 280) title = title.substr(0, cut) + "…";
  return head + ": " + title;
}

base::Status Mirrored::Append(const Event& e) {
  if (auto ok = store_->Append(e); !ok) return ok;
  if (mirror_) mirror_->Send(e);
  return {};
}

}  // namespace runner::journal
