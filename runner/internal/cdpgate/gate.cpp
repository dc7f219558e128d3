#include "runner/internal/cdpgate/gate.h"

#include <thread>
#include <utility>

#include "base/http/proxy.h"
#include "base/http/server.h"
#include "base/url.h"

namespace runner::cdpgate {

struct door {
  std::string endpoint;
  std::string desk;
  std::unique_ptr<base::http::Server> srv;
  std::thread serving;

  std::mutex mu;  // guards key, closed and release
  std::string key;
  bool closed = false;
  std::function<void()> release;

  std::once_flag once;
  std::string target;
  std::optional<base::Error> err;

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

void plain502(base::http::ResponseWriter& w, std::string_view lead, const std::string& text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(502);
  (void)w.write(std::string(lead) + text + "\n");
}

base::http::Handler handler(door* d, OpenFunc open) {
  return [d, open = std::move(open)](base::http::ResponseWriter& w, base::http::Request& r) {
    std::call_once(d->once, [&] {
      auto b = open(d->name(), d->desk);
      if (!b) {
        d->err = b.error();
        return;
      }
      if (!b->cdp.empty()) {
        if (auto u = base::parseURI(b->cdp); !u) d->err = u.error();
      }
      d->target = b->cdp;
      std::unique_lock lock(d->mu);
      if (!d->closed) {
        d->release = std::move(b->close);
        return;
      }
      lock.unlock();
      // The door closed while its browser was starting.
      if (b->close) b->close();
    });
    if (d->err) return plain502(w, "vemora could not open a browser session: ", d->err->message());
    base::http::ProxyOptions opt;
    opt.errorHandler = [](base::http::ResponseWriter& ew, base::http::Request&,
                          const base::Error& e) {
      plain502(ew, "vemora lost the browser session: ", e.message());
    };
    auto proxy = base::http::ReverseProxy::create(d->target, std::move(opt));
    if (!proxy) return plain502(w, "vemora lost the browser session: ", proxy.error().message());
    (*proxy)->serveHTTP(w, r);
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
  auto l = base::http::Listener::listen("127.0.0.1:0");
  if (!l) return base::fail(l.error());
  auto d = std::make_shared<door>();
  d->endpoint = "http://" + l->address();
  d->desk = desk;
  d->key = key;
  base::http::ServerOptions so;
  so.readTimeout = base::Duration{0};
  so.minBodyRate = 0;
  d->srv = std::make_unique<base::http::Server>(handler(d.get(), open_), so);
  {
    std::lock_guard lock(mu_);
    if (auto it = doors_.find(key); it != doors_.end()) return it->second->endpoint;
    doors_[key] = d;
    d->serving = std::thread(
        [srv = d->srv.get(), l = std::move(*l)]() mutable { (void)srv->serve(std::move(l)); });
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
    if (d->serving.joinable()) d->serving.join();
    d->srv.reset();
    std::function<void()> release;
    {
      std::lock_guard lock(d->mu);
      d->closed = true;
      release = std::move(d->release);
    }
    if (release) release();
  };
  if (!tasks_.start(finish)) finish(std::stop_token());
}

}  // namespace runner::cdpgate
