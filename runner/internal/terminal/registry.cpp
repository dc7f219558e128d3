#include "runner/internal/terminal/registry.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "base/hex.h"
#include "base/random.h"
#include "runner/internal/terminal/live_handler.h"
#include "runner/internal/terminal/waiting.h"

namespace runner::terminal {
std::string newSID() {
  if (auto sid = base::randomHex(16)) return std::move(*sid);
  std::string t = formatTime(std::chrono::system_clock::now());
  return base::hexEncode(t).substr(0, 32);
}

// ---- Ring ----

Ring::Ring(size_t capacity) : capacity_(capacity) {}

void Ring::grow(size_t need) {
  if (need <= allocated_) return;
  // The smallest room is what an echo or a prompt needs.
  constexpr size_t kFirstRoom = 512;
  size_t room = std::max({need, allocated_ * 2, kFirstRoom});
  room = std::min(room, capacity_);
  std::unique_ptr<char[]> bigger(new char[room]);
  if (size_ > 0) std::memcpy(bigger.get(), buf_.get(), size_);
  buf_ = std::move(bigger);
  allocated_ = room;
}

void Ring::write(std::string_view chunk) {
  size_t n = chunk.size();
  if (n == 0) return;
  grow(std::min(size_ + n, capacity_));
  if (n >= capacity_) {
    std::memcpy(buf_.get(), chunk.data() + (n - capacity_), capacity_);
    start_ = 0;
    size_ = capacity_;
    return;
  }
  size_t w = (start_ + size_) % capacity_;
  size_t first = std::min(n, capacity_ - w);
  std::memcpy(buf_.get() + w, chunk.data(), first);
  std::memcpy(buf_.get(), chunk.data() + first, n - first);
  if (size_ + n <= capacity_) {
    size_ += n;
  } else {
    // The bytes past the free room overwrote the oldest ones.
    start_ = (start_ + (size_ + n - capacity_)) % capacity_;
    size_ = capacity_;
  }
}

std::string Ring::tail(size_t n) const {
  size_t k = std::min(n, size_);
  std::string out(k, '\0');
  if (k == 0) return out;
  size_t from = (start_ + size_ - k) % capacity_;
  size_t first = std::min(k, capacity_ - from);
  std::memcpy(out.data(), buf_.get() + from, first);
  std::memcpy(out.data() + first, buf_.get(), k - first);
  return out;
}

// ---- Live ----

Live::Live(std::string id, std::string scope, std::string cmd, SysTime started, std::string cwd,
           std::string desk, std::unique_ptr<PtySession> sess, std::unique_ptr<Transcript> tr,
           Timings timings, Clock clock, Hooks hooks)
    : ID(std::move(id)),
      Scope(std::move(scope)),
      Cmd(std::move(cmd)),
      Started(started),
      Cwd(std::move(cwd)),
      Desk(std::move(desk)),
      sess_(std::move(sess)),
      tr_(std::move(tr)),
      timings_(timings),
      clock_(std::move(clock)),
      hooks_(std::move(hooks)),
      detachedAt_(started) {}

Live::~Live() = default;

std::shared_ptr<base::http::Watch> Live::pumpWatch() const {
  std::lock_guard lk(mu_);
  return watch_;
}

bool Live::attached() const {
  std::lock_guard lk(mu_);
  return viewer_ != nullptr;
}

bool Live::exited() const {
  std::lock_guard lk(mu_);
  return exited_;
}

std::string Live::backlog() const {
  std::lock_guard lk(mu_);
  return ring_.snapshot();
}

void Live::declareEnding(std::string reason, std::optional<int> code) {
  std::lock_guard lk(mu_);
  if (!ending_) ending_ = Ending{std::move(reason), code};
}

void Live::end(std::string reason) {
  declareEnding(std::move(reason), std::nullopt);
  std::shared_ptr<Viewer> v;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    v = viewer_;
  }
  if (v) v->release();
  (void)sess_->Close();
  beginOutput();
}

void Live::beginOutput() {
  std::shared_ptr<base::http::Watch> w;
  std::function<void()> begin;
  {
    std::lock_guard lk(mu_);
    w = watch_;
    begin = begin_;
  }
  if (w && begin) w->post(begin);
}

bool Live::roomForOutput(const std::function<void()>& step) {
  for (;;) {
    std::shared_ptr<Viewer> v;
    {
      std::lock_guard lk(mu_);
      if (ended_ || !viewer_) return true;
      v = viewer_;
    }
    uint64_t pause = ++pauses_;
    // Whichever comes first of room and the stall resumes the pump, once.
    auto resume = [this, pause, step] {
      if (!paused_ || pause != pauses_) return;
      paused_ = false;
      step();
    };
    paused_ = true;
    std::weak_ptr<base::http::Watch> weak = watch_;
    // Called by whoever makes room, on their thread: the pump goes on on its own.
    auto room = [weak, resume] {
      if (auto w = weak.lock()) w->post(resume);
    };
    switch (v->whenRoom(room)) {
      case FrameQueue::Room::free:
      case FrameQueue::Room::released:
        paused_ = false;
        return true;
      case FrameQueue::Room::closed:
        paused_ = false;
        continue;  // the viewer went; look at its successor
      case FrameQueue::Room::full:
        break;
    }
    if (hooks_.pumpWaits) hooks_.pumpWaits();
    std::weak_ptr<Viewer> stalled = v;
    watch_->later(timings_.keepAlivePeriod, [this, stalled, pause, resume] {
      if (!paused_ || pause != pauses_) return;
      if (auto v = stalled.lock()) dropViewer(v, 1008, "viewer too slow");
      resume();
    });
    return false;
  }
}

void Live::deliver(std::string_view chunk) {
  {
    std::lock_guard lk(mu_);
    ring_.write(chunk);
    lastOutput_ = clock_();
    outBytes_ += static_cast<int64_t>(chunk.size());
    // The pump has waited for room and only the pump offers, so a refusal comes only once the
    // session's end has released the pump; the viewer is then about to be closed anyway.
    if (viewer_) (void)viewer_->write(chunk);
  }
  // After the viewer's copy, which an echo waits for: the transcript may wake its disk thread.
  if (tr_) tr_->Write(chunk);
}

// ---- LiveInfo ----

base::json::Value LiveInfo::toJSON() const {
  namespace json = base::json;
  json::Value v = json::Value::object();
  v["sid"] = sid;
  v["cmd"] = cmd;
  v["started"] = formatTime(started);
  v["attached"] = attached;
  v["lastOutput"] = formatTime(lastOutput);
  v["busy"] = busy;
  json::omitEmpty(v, "bytes", bytes);
  json::omitEmpty(v, "pid", pid);
  json::omitEmpty(v, "rssKb", rssKb);
  json::omitEmpty(v, "cpu", cpu);
  json::omitEmpty(v, "procs", procs);
  json::omitEmpty(v, "scope", scope);
  json::omitEmpty(v, "waiting", waiting);
  json::omitEmpty(v, "cwd", cwd);
  json::omitEmpty(v, "desk", desk);
  json::omitEmpty(v, "preview", preview);
  return v;
}

// ---- options ----

Option WithTranscripts(std::shared_ptr<Store> store) {
  return [store = std::move(store)](RegistryOptions& o) { o.store = store; };
}
Option WithOnGone(GoneFunc gone) {
  return [gone = std::move(gone)](RegistryOptions& o) { o.gone = gone; };
}
Option WithProcessSnapshots(SnapshotSource source) {
  return [source = std::move(source)](RegistryOptions& o) { o.snapshots = source; };
}
Option WithHint(HintSource hint) {
  return [hint = std::move(hint)](RegistryOptions& o) { o.hint = hint; };
}
Option WithTimings(Timings timings) {
  return [timings](RegistryOptions& o) { o.timings = timings; };
}
Option WithClock(Clock clock) {
  return [clock = std::move(clock)](RegistryOptions& o) { o.clock = clock; };
}
Option WithHooks(Hooks hooks) {
  return [hooks = std::move(hooks)](RegistryOptions& o) { o.hooks = hooks; };
}

// ---- Registry ----

std::unique_ptr<Registry> Registry::NewRegistry(const base::Context& ctx,
                                                const std::vector<Option>& options) {
  RegistryOptions o;
  for (const Option& opt : options) opt(o);
  if (!o.clock) o.clock = [] { return std::chrono::system_clock::now(); };
  auto r = std::unique_ptr<Registry>(new Registry(std::move(o)));
  auto [jctx, cancel] = base::withCancel(ctx);
  r->stopJanitor_ = cancel;
  r->janitor_ = std::jthread([reg = r.get(), jctx] { reg->janitor(jctx); });
  return r;
}

Registry::Registry(RegistryOptions o)
    : store_(std::move(o.store)),
      gone_(std::move(o.gone)),
      snapshots_(std::move(o.snapshots)),
      hint_(std::move(o.hint)),
      timings_(o.timings),
      clock_(std::move(o.clock)),
      hooks_(std::move(o.hooks)) {}

Registry::~Registry() {
  if (stopJanitor_) stopJanitor_();
  if (janitor_.joinable()) janitor_.join();
  Shutdown();
}

void Registry::janitor(const base::Context& ctx) {
  while (!ctx.waitFor(timings_.janitorPeriod)) {
    SysTime t = now();
    sweep(t);
    if (store_) store_->Prune(t);
    reapPumps();
  }
}

std::function<void()> Registry::forget(const std::string& sid) const {
  if (!gone_) return [] {};
  return [gone = gone_, sid] { gone(sid); };
}

void Registry::sweep(SysTime t) {
  std::vector<std::shared_ptr<Live>> victims;
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lk(mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      bool victim;
      {
        Live& l = *it->second;
        std::lock_guard sl(l.mu_);
        victim = !l.viewer_ && l.detachedAt_ != SysTime{} &&
                 t - l.detachedAt_ > timings_.detachedAge &&
                 (l.lastOutput_ == SysTime{} || t - l.lastOutput_ >= timings_.quietAge);
      }
      if (!victim) {
        ++it;
        continue;
      }
      victims.push_back(it->second);
      actions.push_back(forget(it->first));
      it = live_.erase(it);
    }
  }
  for (auto& a : actions) a();
  for (auto& v : victims) v->end("evicted");
}

std::vector<std::shared_ptr<Live>> Registry::overflowLocked() {
  if (live_.size() < kLiveLimit) return {};
  SysTime t = now();
  std::vector<std::pair<SysTime, std::shared_ptr<Live>>> candidates;
  for (auto& [id, l] : live_) {
    std::lock_guard sl(l->mu_);
    if (l->viewer_) continue;
    if (l->lastOutput_ == SysTime{} || t - l->lastOutput_ >= timings_.quietAge) {
      candidates.emplace_back(l->detachedAt_, l);
    }
  }
  size_t need = live_.size() - (kLiveLimit - 1);
  if (candidates.size() < need) return {};
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::shared_ptr<Live>> victims;
  for (size_t i = 0; i < need; ++i) {
    auto& l = candidates[i].second;
    live_.erase(l->ID);
    forget(l->ID)();
    victims.push_back(l);
  }
  return victims;
}

base::Result<Registry::Ensured> Registry::Ensure(const StartFunc& start, const std::string& sid,
                                                 const std::string& scope, const std::string& cmd,
                                                 const std::string& cwd, const std::string& desk) {
  reapPumps();
  std::vector<std::shared_ptr<Live>> victims;
  {
    std::lock_guard lk(mu_);
    if (shutdown_) return base::fail(base::Error(base::kClosed, "terminal registry is closed"));
    if (!sid.empty()) {
      auto it = live_.find(sid);
      if (it != live_.end() && it->second->Scope == scope) return Ensured{it->second, true};
    }
    victims = overflowLocked();
    if (live_.size() >= kLiveLimit) return base::fail(base::Error(std::string(kTooManyTerminals)));
  }
  for (auto& v : victims) v->end("evicted");

  auto sess = start();
  if (!sess) return base::fail(sess.error());
  std::string id = newSID();
  SysTime started = now();
  std::unique_ptr<Transcript> tr = store_ ? store_->Open(id, scope, cmd, cwd, started) : nullptr;
  auto live = std::make_shared<Live>(id, scope, cmd, started, cwd, desk, std::move(*sess),
                                     std::move(tr), timings_, clock_, hooks_);
  {
    std::unique_lock lk(mu_);
    if (shutdown_) {
      lk.unlock();
      (void)live->sess_->Close();
      if (live->tr_) live->tr_->Close(now(), "runner-shutdown", std::nullopt);
      return base::fail(base::Error(base::kClosed, "terminal registry is closed"));
    }
    live_[id] = live;
  }
  offerTheDoor(live);
  startPump(live);
  return Ensured{live, false};
}

void Registry::offerTheDoor(const std::shared_ptr<Live>& live) {
  if (!hint_) return;
  std::string hint = hint_(live->Cwd);
  if (hint.empty()) return;
  {
    std::lock_guard lk(mu_);
    if (!noticed_.insert(live->Cwd).second) return;
    noticedOrder_.push_back(live->Cwd);
    if (noticedOrder_.size() > kFoldersNoticed) {
      noticed_.erase(noticedOrder_.front());
      noticedOrder_.pop_front();
    }
  }
  live->deliver("\x1b[2m" + hint + "\x1b[0m\r\n");
}

void Registry::startPump(const std::shared_ptr<Live>& live) {
  {
    std::lock_guard lk(pumpsMu_);
    pumps_.emplace(live.get(), std::jthread());
  }
  auto fds = live->sess_->WatchFds();
  auto watch = fds ? base::http::Watch::open(std::move(*fds))
                   : base::Result<std::shared_ptr<base::http::Watch>>(base::fail(fds.error()));
  if (!watch) {
    std::fprintf(stderr, "terminal: session %s: no output pump: %s\n", live->ID.c_str(),
                 watch.error().message().c_str());
    endPump(live);
    return;
  }
  // It keeps the session until the pump starts, as the pump does afterwards; the session's own
  // copy goes then.
  std::function<void()> begin = [this, live] {
    if (live->started_) return;
    live->started_ = true;
    {
      std::lock_guard sl(live->mu_);
      live->begin_ = nullptr;
    }
    pumpStep(live);
  };
  {
    std::lock_guard sl(live->mu_);
    live->watch_ = std::move(*watch);
    live->begin_ = begin;
  }
  // The first viewer mostly comes right after the session is made: the output waits a moment
  // for it, so that a program that prints much at once does not push its first screens out of
  // the ring before anyone saw them.
  live->watch_->later(kFirstViewerWait, begin);
}

void Registry::pumpStep(const std::shared_ptr<Live>& live) {
  if (!live->started_) return;
  auto again = [this, live] { pumpStep(live); };
  // While the viewer's queue is full the program's output stays in the pseudo terminal, and
  // the program blocks in its writes as under any terminal.
  if (!live->roomForOutput(again)) return;
  // What the terminal has ready goes on as one chunk, so a fast program costs a wake-up and a
  // message per batch; a full batch yields the I/O thread to the other sessions before the next.
  live->watch_->read(kPumpBatch, [this, live, again](base::Result<std::string> out) {
    if (!out) return endPump(live);
    if (out->empty()) {
      // The close's wake-up: what the terminal still has goes out before the end.
      std::array<char, kPumpBatch> buf;
      auto [have, over] = readReady(*live->sess_, buf);
      if (have > 0) live->deliver(std::string_view(buf.data(), have));
      if (over) return endPump(live);
      return live->watch_->post(again);
    }
    live->deliver(*out);
    if (out->size() == kPumpBatch) return live->watch_->post(again);
    again();
  });
}

void Registry::endPump(const std::shared_ptr<Live>& live) {
  if (live->watch_) live->watch_->stop();
  // Made under the lock, so that the end finds its own thread here.
  std::lock_guard lk(pumpsMu_);
  pumps_[live.get()] = std::jthread([this, live] {
    finishPump(live);
    std::lock_guard done(pumpsMu_);
    auto it = pumps_.find(live.get());
    finished_.push_back(std::move(it->second));
    pumps_.erase(it);
    pumpsDone_.notify_all();
  });
}

void Registry::reapPumps() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lk(pumpsMu_);
    done.swap(finished_);
  }
  // Joined here, outside the lock: each has finished or is about to.
}

void Registry::finishPump(const std::shared_ptr<Live>& live) {
  {
    std::lock_guard lk(mu_);
    auto it = live_.find(live->ID);
    if (it != live_.end() && it->second == live) live_.erase(it);
  }
  forget(live->ID)();

  std::shared_ptr<Viewer> v;
  std::optional<Ending> ending;
  {
    std::lock_guard sl(live->mu_);
    live->exited_ = true;
    v = std::move(live->viewer_);
    live->viewer_.reset();
    ending = live->ending_;
  }
  (void)live->sess_->Close();
  if (!ending) {
    auto [code, known] = live->sess_->ExitCode();
    ending = Ending{"exit", known ? std::optional<int>(code) : std::nullopt};
  }
  if (live->tr_) live->tr_->Close(now(), ending->reason, ending->code);
  if (v) v->finish(1000, "session ended");
}

std::shared_ptr<Live> Registry::Attach(const std::string& sid, const std::string& scope) {
  std::lock_guard lk(mu_);
  auto it = live_.find(sid);
  if (it == live_.end() || it->second->Scope != scope) return nullptr;
  return it->second;
}

bool Registry::Close(const std::string& sid, const std::string& scope) {
  std::shared_ptr<Live> l;
  {
    std::lock_guard lk(mu_);
    auto it = live_.find(sid);
    if (it == live_.end() || it->second->Scope != scope) return false;
    l = it->second;
    live_.erase(it);
  }
  forget(sid)();
  l->end("killed");
  return true;
}

size_t Registry::LiveCount() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

void Registry::Shutdown() {
  std::vector<std::shared_ptr<Live>> all;
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lk(mu_);
    shutdown_ = true;
    for (auto& [id, l] : live_) {
      all.push_back(l);
      actions.push_back(forget(id));
    }
    live_.clear();
  }
  for (auto& a : actions) a();
  SysTime t = now();
  for (auto& l : all) {
    l->end("runner-shutdown");
    if (l->tr_) l->tr_->Close(t, "runner-shutdown", std::nullopt);
  }
  {
    std::unique_lock lk(pumpsMu_);
    pumpsDone_.wait(lk, [&] { return pumps_.empty(); });
  }
  reapPumps();
}

std::vector<LiveInfo> Registry::List(const std::string& scope) {
  return enrichedWith(scope, std::nullopt);
}

std::vector<LiveInfo> Registry::AllSessions() { return enrichedWith("", std::nullopt); }

std::vector<LiveInfo> Registry::AllSessionsWith(const ProcSnapshot& snapshot) {
  return enrichedWith("", snapshot);
}

std::vector<LiveInfo> Registry::enrichedWith(const std::string& scope,
                                             const std::optional<ProcSnapshot>& snapshot) {
  struct Pending {
    std::shared_ptr<Live> live;
    std::string tail;
    int64_t outBytes;
    size_t row;
  };
  std::vector<LiveInfo> rows;
  std::vector<Pending> pending;
  SysTime t = now();
  {
    std::lock_guard lk(mu_);
    for (auto& [id, l] : live_) {
      if (!scope.empty() && l->Scope != scope) continue;
      std::lock_guard sl(l->mu_);
      LiveInfo row;
      row.busy = l->lastOutput_ != SysTime{} && t - l->lastOutput_ < timings_.busyWindow;
      row.sid = l->ID;
      row.cmd = l->Cmd;
      row.started = l->Started;
      row.attached = l->viewer_ != nullptr;
      row.lastOutput = l->lastOutput_;
      row.bytes = l->outBytes_;
      row.pid = l->sess_->Pid();
      if (scope.empty()) {
        row.scope = l->Scope;
        row.cwd = l->Cwd;
        row.desk = l->Desk;
      }
      if (l->outBytes_ == l->waitSeen_) {
        row.waiting = l->waitAsks_ && !row.busy;
      } else {
        pending.push_back({l, l->ring_.tail(kWaitingTail), l->outBytes_, rows.size()});
      }
      rows.push_back(std::move(row));
    }
  }
  for (Pending& p : pending) {
    bool asks = waitingIn(p.tail);
    {
      std::lock_guard sl(p.live->mu_);
      p.live->waitSeen_ = p.outBytes;
      p.live->waitAsks_ = asks;
    }
    rows[p.row].waiting = asks && !rows[p.row].busy;
  }

  std::optional<ProcSnapshot> snap = snapshot;
  if (!snap && snapshots_) {
    if (auto s = snapshots_(base::Context()); s) snap = std::move(*s);
  }
  if (snap && *snap) {
    for (LiveInfo& row : rows) {
      if (row.pid == 0) continue;
      ProcTree tree = (*snap)(row.pid);
      row.rssKb = tree.rssKb;
      row.cpu = tree.cpu;
      row.procs = tree.procs;
    }
  }
  return rows;
}

}  // namespace runner::terminal
