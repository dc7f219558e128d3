#include "runner/internal/browserpool/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "runner/internal/browserpool/playwright.h"

namespace runner::browserpool {

using base::json::Value;

namespace {

Value timeJSON(base::SysTime t) { return base::formatRFC3339Nano(t); }

}  // namespace

Value Session::toJSON() const {
  Value v = Value::object();
  v["id"] = id;
  v["owner"] = owner;
  v["purpose"] = purpose;
  v["url"] = url;
  v["step"] = step;
  v["status"] = status;
  v["opened"] = timeJSON(opened);
  v["touched"] = timeJSON(touched);
  v["holder"] = holder;
  if (cursor) v["cursor"] = Value{{"x", cursor->x}, {"y", cursor->y}};
  base::json::omitEmpty(v, "cdp", cdp);
  return v;
}

Value Act::toJSON() const {
  Value v = Value::object();
  v["kind"] = kind;
  base::json::omitEmpty(v, "by", by);
  base::json::omitEmpty(v, "url", url);
  base::json::omitEmpty(v, "selector", selector);
  base::json::omitEmpty(v, "text", text);
  base::json::omitEmpty(v, "key", key);
  base::json::omitEmpty(v, "x", x);
  base::json::omitEmpty(v, "y", y);
  base::json::omitEmpty(v, "ms", ms);
  return v;
}

base::Result<Act> Act::fromJSON(const Value& v) {
  auto fields =
      base::json::matchFields(v, {"kind", "by", "url", "selector", "text", "key", "x", "y", "ms"});
  if (!fields) return base::fail(fields.error());
  base::json::Reader r(*fields);
  Act a;
  a.kind = r.str("kind");
  a.by = r.str("by");
  a.url = r.str("url");
  a.selector = r.str("selector");
  a.text = r.str("text");
  a.key = r.str("key");
  a.x = r.f64("x");
  a.y = r.f64("y");
  a.ms = r.i64("ms");
  if (const base::Error* e = r.error()) return base::fail(*e);
  return a;
}

Value Install::toJSON() const {
  return Value{{"present", present}, {"path", path}, {"about", about}};
}

std::string stepOf(const Act& act) {
  if (act.kind == "goto") return "goto " + act.url;
  if (act.kind == "type") return "type into " + act.selector;
  if (act.kind == "wait") return "wait";
  if (act.kind == "click") {
    if (!act.selector.empty()) return "click " + act.selector;
    return fmt::format("click {:.0f},{:.0f}", act.x, act.y);
  }
  if (act.kind == "press") return "press " + act.key;
  if (act.kind == "scroll") return "scroll";
  return act.kind;
}

Pool::Pool(std::shared_ptr<Driver> driver, int size, ProfileFunc profile, Clock now)
    : driver_(std::move(driver)),
      max_(size < 1 ? 10 : size),
      profile_(std::move(profile)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {
  if (dynamic_cast<Installer*>(driver_.get()) == nullptr)
    system_ = std::make_unique<SystemInstaller>(Places{});
}

base::Result<Session> Pool::Open(const base::Context& ctx, const OpenRequest& req) {
  if (!driver_->Ready()) return base::fail(base::Error(ErrNotInstalled));
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (sessions_.size() >= static_cast<size_t>(max_)) {
      return base::fail(base::Error::wrapping(
          fmt::format("{}: {} of {} in use", ErrPoolFull.text(), sessions_.size(), max_),
          base::Error(ErrPoolFull)));
    }
    id = "s" + std::to_string(++seq_);
    base::SysTime t = now_();
    Session rec;
    rec.id = id;
    rec.owner = req.owner;
    rec.purpose = req.purpose;
    rec.status = "idle";
    rec.step = "opening";
    rec.holder = "agent";
    rec.opened = t;
    rec.touched = t;
    sessions_.emplace(id, std::move(rec));
    order_.push_back(id);
  }
  std::string folder = profile_ ? profile_(id) : std::string();
  if (auto st = driver_->Open(ctx, id, Options{folder, req.width, req.height}); !st) {
    forget(id);
    return base::fail(st.error());
  }
  std::string cdp = driver_->CDP(id);
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      it->second.step = "ready";
      it->second.cdp = std::move(cdp);
      return it->second;
    }
  }
  // Closed while its browser was starting: the browser the driver now holds has no session.
  (void)driver_->Close(ctx, id);
  return base::fail(base::Error(ErrNoSession));
}

base::Result<std::unique_ptr<DevTools>> Pool::DevTools(const std::string& id,
                                                       const std::string& target,
                                                       DevToolsSink sink) {
  {
    std::lock_guard lock(mu_);
    if (!sessions_.contains(id)) return base::fail(base::Error(ErrNoSession));
  }
  return driver_->DevTools(id, target, std::move(sink));
}

base::Result<Session> Pool::Hold(const std::string& id, const std::string& by) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return base::fail(base::Error(ErrNoSession));
    it->second.holder = by == "human" ? "human" : "agent";
    it->second.touched = now_();
  }
  return Get(id);
}

std::vector<Session> Pool::List() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    ids = order_;
  }
  std::vector<Session> out;
  for (const auto& u : follow(ids)) {
    if (u) out.push_back(*u);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Session& a, const Session& b) { return a.opened < b.opened; });
  return out;
}

base::Result<Session> Pool::Get(const std::string& id) {
  auto got = follow({id});
  if (!got[0]) return base::fail(base::Error(ErrNoSession));
  return std::move(*got[0]);
}

std::vector<std::optional<Session>> Pool::follow(const std::vector<std::string>& ids) {
  // The driver is asked outside the lock: a driver that hangs holds up this look only.
  std::vector<std::string> urls;
  urls.reserve(ids.size());
  for (const auto& id : ids) urls.push_back(driver_->URL(id));
  std::vector<std::optional<Session>> out;
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = sessions_.find(ids[i]);
    if (it == sessions_.end()) {
      out.emplace_back();
      continue;
    }
    if (!urls[i].empty()) it->second.url = std::move(urls[i]);
    out.emplace_back(it->second);
  }
  return out;
}

base::Result<Session> Pool::Act(const base::Context& ctx, const std::string& id,
                                const browserpool::Act& act) {
  bool human = false;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return base::fail(base::Error(ErrNoSession));
    human = it->second.holder == "human";
  }
  if (human && act.by != "human") return base::fail(base::Error(ErrHumanHolds));
  std::string step = stepOf(act);
  if (auto m = mark(id, "busy", step); !m) return base::fail(m.error());
  auto res = driver_->Act(ctx, id, act);
  if (!res) {
    (void)mark(id, "idle", "failed: " + step);
    return base::fail(res.error());
  }
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::fail(base::Error(ErrNoSession));
  if (!res->url.empty()) it->second.url = res->url;
  if (res->cursor) it->second.cursor = res->cursor;
  it->second.status = "idle";
  it->second.touched = now_();
  return it->second;
}

base::Result<std::string> Pool::Read(const base::Context& ctx, const std::string& id,
                                     const ReadKind& kind) {
  std::string step = "read " + kind;
  if (auto m = mark(id, "busy", step); !m) return base::fail(m.error());
  auto text = driver_->Read(ctx, id, kind);
  (void)mark(id, "idle", step);
  return text;
}

base::Result<Shot> Pool::Shot(const base::Context& ctx, const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (!sessions_.contains(id)) return base::fail(base::Error(ErrNoSession));
  }
  return driver_->Shot(ctx, id);
}

base::Status Pool::Close(const base::Context& ctx, const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (!sessions_.contains(id)) return base::fail(base::Error(ErrNoSession));
  }
  auto st = driver_->Close(ctx, id);
  forget(id);
  return st;
}

void Pool::CloseAll(const base::Context& ctx) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    ids = order_;
  }
  for (const auto& id : ids) {
    (void)driver_->Close(ctx, id);
    forget(id);
  }
}

Install Pool::Install() { return installer().Status(); }

base::Status Pool::InstallBrowsers() { return installer().Install(); }

bool Pool::Ready() { return driver_->Ready(); }

void Pool::forget(const std::string& id) {
  std::lock_guard lock(mu_);
  if (sessions_.erase(id) == 0) return;
  if (auto it = std::find(order_.begin(), order_.end(), id); it != order_.end()) order_.erase(it);
}

base::Result<Session> Pool::mark(const std::string& id, const std::string& status,
                                 const std::string& step) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::fail(base::Error(ErrNoSession));
  it->second.status = status;
  it->second.step = step;
  it->second.touched = now_();
  return it->second;
}

Installer& Pool::installer() {
  if (auto* own = dynamic_cast<Installer*>(driver_.get())) return *own;
  return *system_;
}

}  // namespace runner::browserpool
