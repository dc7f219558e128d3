#include "runner/internal/lanes/approvals.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "core/lane/contract.h"

namespace runner::lanes {

namespace {

using base::json::Value;

constexpr std::string_view kApprovalEffect = "human.approval";

std::optional<int64_t> wholeNumber(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (s[0] == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

Request requestOf(base::json::Reader& r) {
  Request q;
  q.id = r.str("id");
  q.lane = r.str("lane");
  q.who = r.str("who");
  q.block = r.str("block");
  q.cls = r.str("class");
  q.subject = r.str("subject");
  q.orphaned = r.boolean("orphaned");
  return q;
}

Value stateJSON(const QueueState& s) {
  Value open = Value::array();
  for (const auto& r : s.open) open.push_back(toJSON(r));
  Value o = Value::object();
  o["next"] = s.next;
  o["open"] = std::move(open);
  return o;
}

}  // namespace

Value toJSON(const Request& r) {
  Value o = Value::object();
  o["id"] = r.id;
  o["lane"] = r.lane;
  o["who"] = r.who;
  o["block"] = r.block;
  o["class"] = r.cls;
  o["subject"] = r.subject;
  if (r.orphaned) o["orphaned"] = true;
  return o;
}

Value toJSON(const Decision& d) {
  Value o = Value::object();
  o["approved"] = d.approved;
  base::json::omitEmpty(o, "changes", d.changes);
  return o;
}

Decider::~Decider() = default;
QueueStore::~QueueStore() = default;

base::Result<core::port::Values> Human::Run(const base::Context& ctx,
                                            const core::model::BlockDef& def,
                                            const core::port::Values& inputs) {
  if (!Decide) {
    return base::fail(base::errorf("lane {}: no decider is wired behind this human lane", LaneID));
  }
  Request req;
  req.lane = LaneID;
  req.who = Who;
  req.block = def.ID;
  if (auto it = inputs.find("subject"); it != inputs.end() && it->second.is_string()) {
    req.subject = it->second.get<std::string>();
  }
  for (const auto& n : core::lane::Needs(def)) {
    if (n.Effect == kApprovalEffect) {
      req.cls = n.Class;
      break;
    }
  }
  std::string subject = req.subject;
  auto d = Decide->Decide(ctx, std::move(req));
  if (!d) return base::fail(base::wrapf(d.error(), "lane {}: {}", LaneID));
  if (d->approved) return core::port::Values{{"approved", subject}, {"changes", ""}};
  return core::port::Values{{"approved", ""}, {"changes", d->changes}};
}

// ---- the file store ----

std::shared_ptr<FileQueueStore> NewFileQueueStore(std::string path) {
  return std::make_shared<FileQueueStore>(std::move(path));
}

base::Result<QueueState> FileQueueStore::Load() {
  std::lock_guard lock(mu_);
  auto text = base::fs::readFile(path_);
  if (!text) {
    if (text.error().is(base::kNotExist)) return QueueState{};
    return base::fail(text.error());
  }
  QueueState s;
  base::Status decoded = [&]() -> base::Status {
    auto v = base::json::parse(*text);
    if (!v) return base::fail(v.error());
    base::json::Reader r(*v);
    s.next = r.i64("next");
    r.each("open", [&](base::json::Reader& item) { s.open.push_back(requestOf(item)); });
    return r.status();
  }();
  if (!decoded) {
    // Kept for a person to look at; the next save would replace it otherwise.
    std::rename(path_.c_str(), (path_ + ".bad").c_str());
    return base::fail(
        base::wrapf(decoded.error(), "approvals state at {} is unreadable: {}", path_));
  }
  return s;
}

base::Status FileQueueStore::Save(const QueueState& state) {
  std::lock_guard lock(mu_);
  if (auto made = base::fs::makeDirAll(base::fs::dirName(path_), 0755); !made) return made;
  return base::fs::writePrivateFile(path_, base::json::encode(stateJSON(state)));
}

// ---- the queue ----

std::shared_ptr<Queue> NewQueue() { return std::make_shared<Queue>(); }

std::shared_ptr<Queue> NewPersistentQueue(std::shared_ptr<QueueStore> store, OnFail onFail) {
  auto q = NewQueue();
  q->store_ = std::move(store);
  q->onFail_ = std::move(onFail);
  auto state = q->store_->Load();
  if (!state) {
    if (q->onFail_) q->onFail_(state.error());
    state = QueueState{};
  }
  q->next_ = state->next;
  for (auto& r : state->open) {
    r.orphaned = true;
    q->orphans_[r.id] = std::move(r);
  }
  return q;
}

base::Result<Decision> Queue::Decide(const base::Context& ctx, Request req) {
  auto e = std::make_shared<Entry>();
  {
    std::lock_guard lock(mu_);
    e->seq = ++next_;
    req.id = std::to_string(e->seq);
    req.orphaned = false;
    e->req = std::move(req);
    waiting_[e->req.id] = e;
  }
  persist();

  base::CancelRegistration wake = ctx.onCancel([e] {
    std::lock_guard lock(e->mu);
    e->cv.notify_all();
  });
  std::unique_lock el(e->mu);
  e->cv.wait(el, [&] { return e->offered.has_value() || ctx.done(); });
  if (e->offered) {
    e->taken = true;
    Decision d = *e->offered;
    el.unlock();
    e->cv.notify_all();
    persist();
    return d;
  }
  el.unlock();
  {
    std::lock_guard lock(mu_);
    if (auto it = waiting_.find(e->req.id); it != waiting_.end() && it->second == e) {
      waiting_.erase(it);
    }
  }
  persist();
  {
    // An answer that took the entry meanwhile finds it gone rather than waiting forever.
    std::lock_guard lock(e->mu);
    if (e->offered) {
      e->taken = true;
      Decision d = *e->offered;
      e->cv.notify_all();
      return d;
    }
    e->gone = true;
  }
  e->cv.notify_all();
  return base::fail(ctx.err());
}

base::Status Queue::Answer(std::string_view id, bool approved, std::string_view changes) {
  std::shared_ptr<Entry> e;
  bool orphan = false;
  {
    std::lock_guard lock(mu_);
    std::string key(id);
    if (auto it = waiting_.find(key); it != waiting_.end()) {
      e = it->second;
      waiting_.erase(it);
    }
    if (auto it = orphans_.find(key); it != orphans_.end()) {
      orphans_.erase(it);
      orphan = true;
    }
  }
  if (orphan) {
    persist();
    return base::fail(
        base::errorf("the run behind approval {} did not survive a runner restart — start it again",
                     base::quote(id)));
  }
  if (!e) return base::fail(base::errorf("no approval is waiting under id {}", base::quote(id)));

  std::unique_lock el(e->mu);
  if (!e->gone) {
    e->offered = Decision{approved, std::string(changes)};
    e->cv.notify_all();
    e->cv.wait(el, [&] { return e->taken || e->gone; });
  }
  if (e->taken) return {};
  return base::fail(base::errorf(
      "the run waiting under id {} is gone — the verdict was not delivered", base::quote(id)));
}

std::vector<Request> Queue::pendingLocked() const {
  std::vector<Request> out;
  out.reserve(orphans_.size() + waiting_.size());
  for (const auto& [id, r] : orphans_) out.push_back(r);
  std::sort(out.begin(), out.end(),
            [](const Request& a, const Request& b) { return idLess(a.id, b.id); });
  std::vector<const Entry*> w;
  for (const auto& [id, e] : waiting_) w.push_back(e.get());
  std::sort(w.begin(), w.end(), [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
  for (const Entry* e : w) out.push_back(e->req);
  return out;
}

std::vector<Request> Queue::Pending() const {
  std::lock_guard lock(mu_);
  return pendingLocked();
}

void Queue::persist() {
  if (!store_) return;
  QueueState snap;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    snap.next = next_;
    snap.open = pendingLocked();
    seq = ++snapshots_;
  }
  std::lock_guard save(saveMu_);
  if (seq < saved_) return;
  saved_ = seq;
  if (auto s = store_->Save(snap); !s && onFail_) onFail_(s.error());
}

// ---- names ----

bool idLess(std::string_view a, std::string_view b) {
  auto na = wholeNumber(a);
  auto nb = wholeNumber(b);
  if (na && nb) return *na < *nb;
  return a < b;
}

std::string safeFileName(std::string_view laneID) {
  std::string out;
  bool folded = laneID.empty();
  for (size_t i = 0; i < laneID.size();) {
    char c = laneID[i];
    bool keep = base::isAlnum(c) || c == '-' || c == '_';
    out.push_back(keep ? c : '-');
    folded = folded || !keep;
    char32_t cp = 0;
    size_t n = base::decodeUtf8(laneID, i, cp);
    i += n == 0 ? 1 : n;
  }
  if (out.empty()) out = "lane";
  // Folded names of different ids can meet ("a.b", "a/b" and "a-b"); the id's own digest keeps
  // them apart, after a "." that no unfolded name holds.
  if (folded) out += "." + base::sha256Hex(laneID).substr(0, 12);
  return out;
}

base::Result<std::string> DefaultQueuePath(std::string_view laneID, std::string_view home) {
  if (home.empty()) return base::fail(base::Error("$HOME is not defined"));
  return base::fs::join(home, ".vemora", "approvals-" + safeFileName(laneID) + ".json");
}

}  // namespace runner::lanes
