#include "runner/internal/importer/pool.h"

#include <chrono>

#include "base/strings.h"

namespace runner::importer {
namespace {

std::string poolKey(const std::string& root, const std::string& lang) {
  std::string key = root;
  key.push_back('\0');
  key += lang;
  return key;
}

class lspConn : public Conn {
 public:
  explicit lspConn(std::unique_ptr<lsp::Client> c) : c_(std::move(c)) {}
  base::Status Call(const base::Context& ctx, std::string_view method,
                    const base::json::Value& params, base::json::Value* result) override {
    return c_->Call(ctx, method, params, result);
  }
  base::Status Close() override {
    c_->Close();
    return {};
  }
  base::Status DidOpen(std::string_view uri, std::string_view languageId,
                       std::string_view text) override {
    return c_->DidOpen(uri, languageId, text);
  }
  base::Status Notify(std::string_view method, const base::json::Value& params) override {
    return c_->Notify(method, params);
  }
  bool Exited() const override { return c_->Exited(); }

 private:
  std::unique_ptr<lsp::Client> c_;
};

}  // namespace

Pool::Pool(StartFunc start, base::Duration idle) : start_(std::move(start)), idle_(idle) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Pool::~Pool() {
  CloseAll();
  timers_.request_stop();
  wake_.notify_all();
}

base::Result<ConnPtr> Pool::Get(const base::Context& ctx, const std::string& root,
                                const std::string& lang) {
  std::string key = poolKey(root, lang);
  ConnPtr gone;
  auto wake = ctx.onCancel([this] {
    { std::lock_guard l(mu_); }
    started_.notify_all();
  });
  std::unique_lock l(mu_);
  if (closed_) return base::fail(base::Error("the language server pool is closed"));
  if (auto s = starts_.find(key); s != starts_.end()) {
    std::shared_ptr<starting> st = s->second;
    started_.wait(l, [&] { return st->done || ctx.done(); });
    if (!st->done) return base::fail(ctx.err());
    return st->result;
  }
  if (auto it = conns_.find(key); it != conns_.end()) {
    if (!it->second.conn->Exited()) {
      it->second.due = base::Clock::now() + idle_;
      return it->second.conn;
    }
    // A crashed server would otherwise answer every expansion of its root with an error until
    // it had gone unused for a whole idle period.
    gone = it->second.conn;
    conns_.erase(it);
  }
  auto st = std::make_shared<starting>();
  starts_[key] = st;
  l.unlock();
  if (gone) (void)gone->Close();
  auto c = start_(ctx_, root, lang);
  l.lock();
  starts_.erase(key);
  if (c && closed_) {
    l.unlock();
    (void)(*c)->Close();
    l.lock();
    c = base::fail(base::Error("the language server pool is closed"));
  }
  st->done = true;
  st->result = c;
  if (c) {
    conns_[key] = pooled{*c, base::Clock::now() + idle_};
    // Started with the first connection: a pool nobody used keeps no thread.
    if (!timers_.joinable())
      timers_ = std::jthread([this](std::stop_token stop) { runTimers(stop); });
  }
  l.unlock();
  started_.notify_all();
  wake_.notify_all();
  return c;
}

void Pool::evict(const std::string& key, const ConnPtr& conn) {
  {
    std::lock_guard l(mu_);
    auto it = conns_.find(key);
    // A Get that came in between restarted the timer; a replaced entry is not ours.
    if (it == conns_.end() || it->second.conn != conn || it->second.due > base::Clock::now()) {
      return;
    }
    conns_.erase(it);
  }
  (void)conn->Close();
}

void Pool::runTimers(std::stop_token stop) {
  std::unique_lock l(mu_);
  while (!stop.stop_requested()) {
    auto now = base::Clock::now();
    std::vector<std::pair<std::string, ConnPtr>> due;
    auto next = base::Clock::time_point::max();
    for (const auto& [key, p] : conns_) {
      if (p.due <= now) {
        due.emplace_back(key, p.conn);
      } else {
        next = std::min(next, p.due);
      }
    }
    if (!due.empty()) {
      l.unlock();
      for (const auto& [key, conn] : due) evict(key, conn);
      l.lock();
      continue;
    }
    if (next == base::Clock::time_point::max()) {
      wake_.wait(l, stop, [] { return false; });
    } else {
      wake_.wait_until(l, stop, next, [] { return false; });
    }
  }
}

void Pool::CloseAll() {
  std::vector<ConnPtr> kept;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [key, p] : conns_) kept.push_back(p.conn);
    conns_.clear();
  }
  wake_.notify_all();
  cancel_();
  for (const auto& c : kept) (void)c->Close();
}

ConnPtr clientConn(std::unique_ptr<lsp::Client> c) {
  return std::make_shared<lspConn>(std::move(c));
}

std::shared_ptr<Pool> NewPool(StartFunc start, base::Duration idle) {
  return std::make_shared<Pool>(std::move(start), idle);
}

std::shared_ptr<Pool> NewServerPool(base::Duration idle, std::vector<std::string> binDirs) {
  return NewPool(
      [binDirs = std::move(binDirs)](const base::Context& ctx, const std::string& root,
                                     const std::string& lang) {
        return StartLanguageServer(ctx, root, lang, binDirs);
      },
      idle);
}

base::Result<ConnPtr> StartLanguageServer(const base::Context& ctx, const std::string& root,
                                          const std::string& lang,
                                          const std::vector<std::string>& binDirs) {
  auto c = lsp::StartClient(ctx, root, lang, binDirs);
  if (!c) return base::fail(c.error());
  auto [greet, cancel] = base::withTimeout(ctx, std::chrono::seconds(60));
  auto st = (*c)->Initialize(greet, root);
  cancel();
  if (!st) {
    (*c)->Close();
    return base::fail(base::wrapf(st.error(), "greeting the {} server: {}", lang));
  }
  return std::make_shared<lspConn>(std::move(*c));
}

Registry::Registry(const std::vector<ProbePtr>& probes) {
  for (const auto& p : probes) probes_[p->Lang()] = p;
}

ProbePtr Registry::For(std::string_view lang) const {
  auto it = probes_.find(base::lowerASCII(base::trimView(lang)));
  return it == probes_.end() ? nullptr : it->second;
}

}  // namespace runner::importer
