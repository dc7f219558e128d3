#include "runner/internal/cdpgate/gate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <utility>

#include "base/host.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"

namespace runner::cdpgate {

using base::json::Value;

namespace {
// The browser behind a door is gone (its session closed, its host ended).
const base::ErrorKind kBrowserGone{"browser gone"};
}  // namespace

struct door {
  std::string address;  // "127.0.0.1:<port>"
  std::string secret;
  std::string endpoint;
  std::string desk;
  std::unique_ptr<base::http::Server> srv;

  std::mutex mu;  // guards key, closed, connect, release and generation
  std::string key;
  bool closed = false;
  ConnectFunc connect;
  std::function<void()> release;
  int64_t generation = 0;

  // One open at a time; a failed one leaves the door closed for the next request to try again.
  std::mutex opening;

  std::string name() {
    std::lock_guard lock(mu);
    return key;
  }
  void rename(std::string k) {
    std::lock_guard lock(mu);
    key = std::move(k);
  }
};

namespace {

using namespace std::chrono_literals;

// A short answer of the door's own (the exchanges for the JSON endpoints) waits no longer.
constexpr auto kCallLimit = 10s;
// A DevTools socket without a message either way for this long is closed.
constexpr auto kSocketIdle = std::chrono::minutes(30);
constexpr auto kIdleCheck = 30s;
// Protocol messages can be large (page contents, scripts), far beyond a usual WebSocket limit.
constexpr size_t kSocketReadLimit = 64u << 20;

void plain(base::http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(text);
}

void plain502(base::http::ResponseWriter& w, std::string_view lead, const std::string& text) {
  plain(w, 502, std::string(lead) + text + "\n");
}

void json(base::http::ResponseWriter& w, const Value& v) {
  w.header().set("Content-Type", "application/json; charset=UTF-8");
  w.writeHeader(200);
  (void)w.write(base::json::encodeIndent(v) + "\n");
}

// The path below the door's secret ("/json/version"), or nothing when the path does not begin
// with the secret as a whole segment.
std::optional<std::string> beneathSecret(const door& d, std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  size_t end = path.find('/', 1);
  std::string_view segment = path.substr(1, end == std::string_view::npos ? end : end - 1);
  if (!base::constantTimeEqual(segment, d.secret)) return std::nullopt;
  if (end == std::string_view::npos) return std::string("/");
  return std::string(path.substr(end));
}

struct Opened {
  ConnectFunc connect;
  int64_t generation = 0;
};

base::Result<Opened> browserOf(door& d, const OpenFunc& open) {
  std::lock_guard one(d.opening);
  {
    std::lock_guard lock(d.mu);
    if (d.closed) return base::fail(base::Error("the door has closed"));
    if (d.connect) return Opened{d.connect, d.generation};
  }
  auto b = open(d.name(), d.desk);
  if (!b) return base::fail(b.error());
  std::unique_lock lock(d.mu);
  if (!d.closed) {
    d.connect = std::move(b->connect);
    d.release = std::move(b->close);
    return Opened{d.connect, ++d.generation};
  }
  lock.unlock();
  // The door closed while its browser was starting.
  if (b->close) b->close();
  return base::fail(base::Error("the door has closed"));
}

// The browser this door opened is gone: the next request opens another.
void lose(door& d, int64_t generation) {
  std::function<void()> release;
  {
    std::lock_guard lock(d.mu);
    if (d.generation != generation || !d.connect) return;
    d.connect = nullptr;
    release = std::move(d.release);
  }
  if (release) release();
}

// The answers to `calls`, made over one DevTools connection to the browser, in order.
base::Result<std::vector<Value>> ask(const ConnectFunc& connect,
                                     const std::vector<std::pair<std::string, Value>>& calls) {
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    std::map<int64_t, Value> got;
    bool ended = false;
  };
  auto box = std::make_shared<Box>();
  browserpool::DevToolsSink sink;
  sink.message = [box](std::string text) {
    auto v = base::json::parse(text);
    if (!v || !v->is_object() || !v->contains("id") || !(*v)["id"].is_number_integer()) return;
    int64_t id = (*v)["id"].get<int64_t>();
    std::lock_guard lock(box->mu);
    box->got[id] = std::move(*v);
    box->cv.notify_all();
  };
  sink.ended = [box] {
    std::lock_guard lock(box->mu);
    box->ended = true;
    box->cv.notify_all();
  };
  auto link = connect("", sink);
  if (!link) return base::fail(base::Error(kBrowserGone, link.error().message()));
  for (size_t i = 0; i < calls.size(); ++i) {
    Value m{{"id", static_cast<int64_t>(i + 1)}, {"method", calls[i].first}};
    if (!calls[i].second.is_null()) m["params"] = calls[i].second;
    if (auto st = (*link)->send(base::json::encode(m)); !st) return base::fail(st.error());
  }
  std::unique_lock lock(box->mu);
  box->cv.wait_for(lock, kCallLimit, [&] { return box->ended || box->got.size() >= calls.size(); });
  if (box->got.size() < calls.size()) {
    if (box->ended)
      return base::fail(base::Error(kBrowserGone, "the browser closed the connection"));
    return base::fail(base::Error("the browser did not answer in time"));
  }
  std::vector<Value> out;
  for (size_t i = 0; i < calls.size(); ++i) {
    Value& m = box->got[static_cast<int64_t>(i + 1)];
    if (m.contains("error")) {
      return base::fail(base::Error(m["error"].value("message", std::string("protocol error"))));
    }
    out.push_back(m.value("result", Value::object()));
  }
  return out;
}

// What a DevTools client expects of a target in the list answers.
Value targetEntry(const std::string& base, const Value& info) {
  std::string id = info.value("targetId", std::string());
  return Value{{"description", ""},
               {"id", id},
               {"title", info.value("title", std::string())},
               {"type", info.value("type", std::string())},
               {"url", info.value("url", std::string())},
               {"webSocketDebuggerUrl", "ws://" + base + "/devtools/page/" + id}};
}

// The HTTP side of the DevTools protocol, answered from the browser's own replies.
void answerHTTP(base::http::ResponseWriter& w, base::http::Request& r, const std::string& base,
                const std::string& rest, const ConnectFunc& connect,
                const std::function<void()>& lost) {
  auto fail = [&](const base::Error& e) {
    if (e.is(kBrowserGone)) lost();
    plain502(w, "vemora lost the browser session: ", e.message());
  };
  if (rest == "/json/version") {
    auto got = ask(connect, {{"Browser.getVersion", nullptr}, {"Target.getTargetInfo", nullptr}});
    if (!got) return fail(got.error());
    const Value& v = (*got)[0];
    std::string browserID = (*got)[1]["targetInfo"].value("targetId", std::string());
    return json(w,
                Value{{"Browser", v.value("product", std::string())},
                      {"Protocol-Version", v.value("protocolVersion", std::string())},
                      {"User-Agent", v.value("userAgent", std::string())},
                      {"V8-Version", v.value("jsVersion", std::string())},
                      {"WebKit-Version", "537.36 (" + v.value("revision", std::string()) + ")"},
                      {"webSocketDebuggerUrl", "ws://" + base + "/devtools/browser/" + browserID}});
  }
  if (rest == "/json" || rest == "/json/list") {
    auto got = ask(connect, {{"Target.getTargets", nullptr}});
    if (!got) return fail(got.error());
    Value list = Value::array();
    for (const auto& info : (*got)[0].value("targetInfos", Value::array())) {
      list.push_back(targetEntry(base, info));
    }
    return json(w, list);
  }
  if (rest == "/json/new") {
    if (r.method() != "PUT") {
      return plain(w, 405,
                   "Using unsafe HTTP verb " + r.method() +
                       " to invoke /json/new. This action supports only PUT verb.\n");
    }
    std::string url = base::http::unescape(r.rawQuery()).value_or(r.rawQuery());
    if (url.empty()) url = "about:blank";
    auto made = ask(connect, {{"Target.createTarget", Value{{"url", url}}}});
    if (!made) return fail(made.error());
    std::string id = (*made)[0].value("targetId", std::string());
    auto info = ask(connect, {{"Target.getTargetInfo", Value{{"targetId", id}}}});
    if (!info) return fail(info.error());
    return json(w, targetEntry(base, (*info)[0].value("targetInfo", Value::object())));
  }
  for (auto [prefix, method, done] : {
           std::tuple{"/json/activate/", "Target.activateTarget", "Target activated\n"},
           std::tuple{"/json/close/", "Target.closeTarget", "Target is closing\n"},
       }) {
    if (!rest.starts_with(prefix)) continue;
    std::string id = rest.substr(std::string_view(prefix).size());
    auto got = ask(connect, {{method, Value{{"targetId", id}}}});
    if (!got) return plain(w, 404, "No such target id: " + id + "\n");
    return plain(w, 200, done);
  }
  plain(w, 404, "vemora: no DevTools answer at " + rest + "\n");
}

// A DevTools WebSocket of a client, carried to the browser over one connection of the driver.
void relay(base::http::ResponseWriter& w, base::http::Request& r, const std::string& rest,
           const ConnectFunc& connect, const std::function<void()>& lost) {
  std::string target;
  if (rest.starts_with("/devtools/page/")) {
    target = rest.substr(std::string_view("/devtools/page/").size());
    if (target.empty() || target.find('/') != std::string::npos)
      return plain(w, 404, "vemora: no such DevTools target\n");
  } else if (!rest.starts_with("/devtools/browser/")) {
    return plain(w, 404, "vemora: no DevTools socket at " + rest + "\n");
  }
  base::http::AcceptOptions opt;
  opt.ws.readLimit = kSocketReadLimit;
  auto accepted = base::http::accept(w, r, opt);
  if (!accepted) return;
  std::shared_ptr<base::http::WebSocket> ws = *accepted;
  auto last = std::make_shared<std::atomic<int64_t>>(0);
  auto touch = [last] { last->store(std::chrono::steady_clock::now().time_since_epoch().count()); };
  touch();
  browserpool::DevToolsSink sink;
  // The driver's reader must never wait for a slow client: a full send queue closes the socket.
  sink.message = [ws, touch](std::string text) {
    touch();
    (void)ws->send(base::http::MessageType::text, std::move(text));
  };
  sink.ended = [ws] { ws->closeSoon(base::http::close_code::kGoingAway, "browser session ended"); };
  auto link = connect(target, sink);
  if (!link) {
    // A page that is not there is the client's mistake; a browser that cannot be reached is lost.
    if (target.empty() || link.error().is(browserpool::ErrNoSession)) lost();
    ws->closeSoon(base::http::close_code::kInternalError, "vemora lost the browser session");
    return;
  }
  for (;;) {
    auto m = ws->readFor(kIdleCheck);
    if (!m) {
      if (!m.error().is(base::kTimeout)) break;
      auto idle = std::chrono::steady_clock::duration(
          std::chrono::steady_clock::now().time_since_epoch().count() - last->load());
      if (idle >= kSocketIdle) break;
      continue;
    }
    touch();
    if (auto st = (*link)->send(m->data); !st) break;
  }
  link->reset();
  ws->closeSoon(base::http::close_code::kNormal, "");
}

// Each request holds the door, so a socket relayed past the door's close still finds it.
base::http::Handler handler(std::weak_ptr<door> weak, OpenFunc open) {
  return [weak, open = std::move(open)](base::http::ResponseWriter& w, base::http::Request& r) {
    std::shared_ptr<door> d = weak.lock();
    if (!d) return plain(w, 503, "vemora: this DevTools door has closed\n");
    // A page of any site may name a loopback address through its own host name (DNS rebinding).
    if (!r.host().empty() && !base::loopbackName(r.host())) {
      return plain(w, 403, "vemora: this DevTools door answers only under a loopback name\n");
    }
    auto rest = beneathSecret(*d, r.path());
    if (!rest)
      return plain(w, 403, "vemora: this DevTools door needs the address given in VEMORA_CDP\n");
    auto b = browserOf(*d, open);
    if (!b) return plain502(w, "vemora could not open a browser session: ", b.error().message());
    auto lost = [d, g = b->generation] { lose(*d, g); };
    if (base::http::isWebSocketUpgrade(r)) return relay(w, r, *rest, b->connect, lost);
    std::string host = r.host().empty() ? d->address : r.host();
    answerHTTP(w, r, host + "/" + d->secret, *rest, b->connect, lost);
  };
}

}  // namespace

Gate::Gate(OpenFunc open) : open_(std::move(open)) {}

Gate::~Gate() {
  std::map<std::string, std::shared_ptr<door>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(doors_);
  }
  for (auto& [_, d] : all) retire(d);
  tasks_.close();
}

base::Result<std::string> Gate::Open(const std::string& key, const std::string& desk) {
  {
    std::lock_guard lock(mu_);
    if (auto it = doors_.find(key); it != doors_.end()) return it->second->endpoint;
  }
  auto secret = base::randomHex(32);
  if (!secret) return base::fail(secret.error());
  auto l = base::http::Listener::listen("127.0.0.1:0");
  if (!l) return base::fail(l.error());
  auto d = std::make_shared<door>();
  d->address = l->address();
  d->secret = std::move(*secret);
  d->endpoint = "http://" + d->address + "/" + d->secret;
  d->desk = desk;
  d->key = key;
  base::http::ServerOptions so;
  so.idleTimeout = std::chrono::seconds(60);
  d->srv = std::make_unique<base::http::Server>(handler(d, open_), so);
  {
    std::lock_guard lock(mu_);
    if (auto it = doors_.find(key); it != doors_.end()) return it->second->endpoint;
    // A door waits for its first client on the I/O threads: a terminal's door costs no thread.
    if (auto st = d->srv->start(std::move(*l)); !st) return base::fail(st.error());
    doors_[key] = d;
  }
  return d->endpoint;
}

void Gate::Rekey(const std::string& oldKey, const std::string& newKey) {
  if (oldKey == newKey || oldKey.empty() || newKey.empty()) return;
  std::lock_guard lock(mu_);
  auto it = doors_.find(oldKey);
  if (it == doors_.end()) return;
  std::shared_ptr<door> moved = std::move(it->second);
  doors_.erase(it);
  moved->rename(newKey);
  if (doors_.contains(newKey)) return retire(std::move(moved));
  doors_[newKey] = std::move(moved);
}

void Gate::Close(const std::string& key) {
  std::shared_ptr<door> d;
  {
    std::lock_guard lock(mu_);
    auto it = doors_.find(key);
    if (it == doors_.end()) return;
    d = std::move(it->second);
    doors_.erase(it);
  }
  retire(std::move(d));
}

void Gate::retire(std::shared_ptr<door> d) {
  d->srv->close();
  auto finish = [d](std::stop_token) {
    std::function<void()> release;
    {
      std::lock_guard lock(d->mu);
      d->closed = true;
      d->connect = nullptr;
      release = std::move(d->release);
    }
    // Before the server's end, which waits for the sockets relayed to this browser.
    if (release) release();
    d->srv.reset();
  };
  if (!tasks_.start(finish)) finish(std::stop_token());
}

}  // namespace runner::cdpgate
