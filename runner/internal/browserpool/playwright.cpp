#include "runner/internal/browserpool/playwright.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/lookpath.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::browserpool {

using base::json::Value;

namespace {

constexpr auto kPortPoll = std::chrono::milliseconds(50);
constexpr auto kHostExit = std::chrono::seconds(10);
// A longer line from the host is dropped whole.
constexpr size_t kMaxHostLine = 256u << 20;

constexpr std::string_view kLinksExpr =
    "Array.from(document.querySelectorAll('a[href]')).slice(0, 200).map((a) => "
    "a.textContent.trim() + ' : ' + a.href).join('\\n')";

bool isFolder(const std::string& parent, const base::fs::DirEntry& e) {
  if (e.type == base::fs::Type::kDir) return true;
  if (e.type != base::fs::Type::kSymlink) return false;
  auto info = base::fs::stat(base::fs::join(parent, e.name));
  return info && info->isDir();
}

std::string selfFolder() {
  auto exe = base::fs::readLink("/proc/self/exe");
  return exe ? base::fs::dirName(*exe) : std::string(".");
}

}  // namespace

Places placesFor(const base::Environment& settings, std::string_view home) {
  Places p;
  p.browsers = settings.get("PLAYWRIGHT_BROWSERS_PATH");
  if (p.browsers.empty() && !home.empty()) {
    p.browsers = base::fs::join(home, ".cache", "ms-playwright");
  }
  std::string cache = settings.get("XDG_CACHE_HOME");
  if (cache.empty() && !home.empty()) cache = base::fs::join(home, ".cache");
  if (!cache.empty()) p.driver = base::fs::join(cache, "vemora", "playwright");
  return p;
}

std::optional<std::string> browsersPresent(const Places& places) {
  const std::string& root = places.browsers;
  if (root.empty()) return std::nullopt;
  auto entries = base::fs::readDir(root);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (e.name.starts_with("chromium") && isFolder(root, e)) return e.name;
  }
  return std::nullopt;
}

std::optional<std::string> driverPresent(const Places& places) {
  const std::string& root = places.driver;
  if (root.empty()) return std::nullopt;
  auto entries = base::fs::readDir(root);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (!isFolder(root, e)) continue;
    auto cli = base::fs::stat(base::fs::join(root, e.name, "package", "cli.js"));
    if (cli && cli->isFile()) return e.name;
  }
  return std::nullopt;
}

bool ready(const Places& places) { return driverPresent(places) && browsersPresent(places); }

std::optional<int> readPort(const std::string& path, std::optional<base::SysTime> since) {
  auto info = base::fs::stat(path);
  if (!info) return std::nullopt;
  if (since && info->mtime < *since - std::chrono::seconds(1)) return std::nullopt;
  auto text = base::fs::readFile(path, 4096);
  if (!text) return std::nullopt;
  std::string_view first = *text;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  first = base::trimView(first);
  if (first.empty() || first.size() > 9) return std::nullopt;
  int port = 0;
  for (char c : first) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port <= 0) return std::nullopt;
  return port;
}

std::optional<int> waitPortSince(const std::string& folder, base::SysTime since,
                                 std::chrono::milliseconds timeout) {
  const std::string path = base::fs::join(folder, "DevToolsActivePort");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto port = readPort(path, since)) return port;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(kPortPoll);
  }
}

// The DevTools links of the driver's sessions, shared with the links themselves, which may
// outlive the driver. Sinks are called outside the table's lock, in the order the host sent.
class LinkTable {
 public:
  int64_t add(std::string session, DevToolsSink sink) {
    std::lock_guard lock(mu_);
    int64_t id = ++next_;
    links_[id] = Entry{std::move(session), std::move(sink)};
    return id;
  }
  void drop(int64_t link) {
    std::lock_guard lock(mu_);
    links_.erase(link);
  }
  void message(int64_t link, std::string text) {
    std::function<void(std::string)> deliver;
    {
      std::lock_guard lock(mu_);
      auto it = links_.find(link);
      if (it == links_.end()) return;
      deliver = it->second.sink.message;
    }
    if (deliver) deliver(std::move(text));
  }
  void ended(int64_t link) {
    endWhere([&](int64_t id, const Entry&) { return id == link; });
  }
  void endSession(const std::string& session) {
    endWhere([&](int64_t, const Entry& e) { return e.session == session; });
  }
  void endAll() {
    endWhere([](int64_t, const Entry&) { return true; });
  }

 private:
  struct Entry {
    std::string session;
    DevToolsSink sink;
  };
  void endWhere(const std::function<bool(int64_t, const Entry&)>& match) {
    std::vector<std::function<void()>> gone;
    {
      std::lock_guard lock(mu_);
      for (auto it = links_.begin(); it != links_.end();) {
        if (!match(it->first, it->second)) {
          ++it;
          continue;
        }
        if (it->second.sink.ended) gone.push_back(std::move(it->second.sink.ended));
        it = links_.erase(it);
      }
    }
    for (auto& f : gone) f();
  }

  std::mutex mu_;
  int64_t next_ = 0;
  std::map<int64_t, Entry> links_;
};

// The running browser host and the requests waiting for its answers.
class HostClient {
 public:
  // A line the host sends unasked ({"event": ...}).
  using EventFunc = std::function<void(const Value& event)>;

  static base::Result<std::shared_ptr<HostClient>> start(const std::string& script,
                                                         std::vector<std::string> env,
                                                         EventFunc onEvent,
                                                         std::function<void()> onExit) {
    auto node = base::lookPath("node");
    if (!node) return base::fail(node.error());
    std::shared_ptr<HostClient> c(new HostClient(std::move(onEvent)));
    base::proc::Command cmd;
    cmd.argv = {*node, script};
    cmd.env = std::move(env);
    cmd.stdinMode = base::proc::Stdin::kPipe;
    // DevTools messages (page contents, screenshots) are longer than a usual line.
    cmd.stdoutMode = base::proc::Output::kChunks;
    cmd.onStdout = [raw = c.get()](std::string_view bytes) { raw->onBytes(bytes); };
    cmd.stderrMode = base::proc::Output::kLines;
    cmd.onStderr = [](std::string_view line) { fmt::print(stderr, "browser host: {}\n", line); };
    auto p = base::proc::Process::start(base::Context::background(), std::move(cmd));
    if (!p) return base::fail(p.error());
    c->proc_ = std::move(*p);
    c->waiter_ = std::thread([raw = c.get(), onExit = std::move(onExit)] {
      (void)raw->proc_->wait();
      {
        std::lock_guard lock(raw->mu_);
        raw->dead_ = true;
        raw->cv_.notify_all();
      }
      if (onExit) onExit();
    });
    return c;
  }

  // The host closes its browsers and ends once its input does; one that hangs is ended with them.
  ~HostClient() {
    if (!proc_) return;  // its start failed: no process, no waiter
    proc_->closeStdin();
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kHostExit, [&] { return dead_; })) {
        lock.unlock();
        (void)proc_->kill();
      }
    }
    if (waiter_.joinable()) waiter_.join();
  }

  bool alive() {
    std::lock_guard lock(mu_);
    return !dead_;
  }

  // Sends one request and waits for its answer, at most `limit` and as long as the context
  // lasts; an answer with ok false is its error text.
  base::Result<Value> call(const base::Context& ctx, Value req, base::Duration limit) {
    const std::string op = req.value("op", std::string());
    const auto deadline = base::Clock::now() + limit;
    int64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (dead_) return base::fail(base::Error("the browser host has exited"));
      id = ++next_;
      pending_[id];
    }
    req["id"] = id;
    // Writes take their turns, each within the process's time limit for its input.
    base::Status wrote = write(req);
    auto wake = ctx.onCancel([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    if (!wrote) {
      pending_.erase(id);
      return base::fail(wrote.error());
    }
    bool answered = cv_.wait_until(lock, deadline,
                                   [&] { return pending_[id].has_value() || dead_ || ctx.done(); });
    std::optional<Value> answer = std::move(pending_[id]);
    pending_.erase(id);
    if (!answer && !dead_) {
      if (ctx.done()) return base::fail(ctx.err());
      if (!answered) {
        return base::fail(base::errorf(base::kTimeout,
                                       "the browser host did not answer {} within {}",
                                       base::quote(op), base::formatDuration(limit)));
      }
    }
    if (!answer) return base::fail(base::Error("the browser host has exited"));
    if (!answer->value("ok", false))
      return base::fail(base::Error(answer->value("error", std::string("browser host failed"))));
    return std::move(*answer);
  }

  // Sends one request that has no answer.
  base::Status post(const Value& req) {
    if (!alive()) return base::fail(base::Error("the browser host has exited"));
    return write(req);
  }

 private:
  explicit HostClient(EventFunc onEvent) : onEvent_(std::move(onEvent)) {}

  // The process takes one write at a time, each within its input's time limit, so lines never
  // interleave and a second writer waits no longer than that.
  base::Status write(const Value& req) {
    return proc_->writeStdin(base::json::encodeLineLiteral(req));
  }

  // Only the reader thread calls it.
  void onBytes(std::string_view bytes) {
    while (!bytes.empty()) {
      size_t nl = bytes.find('\n');
      std::string_view part = bytes.substr(0, nl);
      if (!skipping_) {
        if (line_.size() + part.size() > kMaxHostLine) {
          line_.clear();
          skipping_ = true;
        } else {
          line_.append(part);
        }
      }
      if (nl == std::string_view::npos) return;
      if (!skipping_) onLine(line_);
      line_.clear();
      skipping_ = false;
      bytes.remove_prefix(nl + 1);
    }
  }

  void onLine(std::string_view line) {
    auto v = base::json::parse(line);
    if (!v || !v->is_object()) return;
    if (v->contains("event")) {
      if (onEvent_) onEvent_(*v);
      return;
    }
    auto idIt = v->find("id");
    if (idIt == v->end() || !idIt->is_number_integer()) return;
    std::lock_guard lock(mu_);
    auto it = pending_.find(idIt->get<int64_t>());
    if (it == pending_.end()) return;
    it->second = std::move(*v);
    cv_.notify_all();
  }

  EventFunc onEvent_;
  std::unique_ptr<base::proc::Process> proc_;
  std::thread waiter_;
  std::string line_;
  bool skipping_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_ = 0;
  std::map<int64_t, std::optional<Value>> pending_;
  bool dead_ = false;
};

namespace {

// A link of the host to one browser session, as the session's DevTools client sees it.
class HostLink : public DevTools {
 public:
  HostLink(std::shared_ptr<HostClient> host, std::shared_ptr<LinkTable> table, int64_t link)
      : host_(std::move(host)), table_(std::move(table)), link_(link) {}
  ~HostLink() override {
    table_->drop(link_);
    (void)host_->post(Value{{"op", "cdpClose"}, {"link", link_}});
  }
  base::Status send(std::string_view message) override {
    return host_->post(Value{{"op", "cdpSend"}, {"link", link_}, {"message", message}});
  }

 private:
  std::shared_ptr<HostClient> host_;
  std::shared_ptr<LinkTable> table_;
  int64_t link_;
};

}  // namespace

PlaywrightDriver::PlaywrightDriver(std::string root, Places places, std::string hostScript,
                                   base::Duration callLimit)
    : root_(std::move(root)),
      places_(places),
      hostScript_(hostScript.empty() ? base::fs::join(selfFolder(), "pw_host.mjs")
                                     : std::move(hostScript)),
      installer_(std::move(places)),
      links_(std::make_shared<LinkTable>()),
      callLimit_(callLimit) {}

PlaywrightDriver::~PlaywrightDriver() {
  // The host's reader reaches into the tables; it ends before they do.
  std::shared_ptr<HostClient> pw;
  {
    std::lock_guard lock(mu_);
    pw = std::move(pw_);
  }
  pw.reset();
}

std::shared_ptr<PlaywrightDriver> NewPlaywrightDriver(std::string root, Places places) {
  return std::make_shared<PlaywrightDriver>(std::move(root), std::move(places));
}

base::Result<Value> PlaywrightDriver::call(const base::Context& ctx, HostClient& pw, Value req) {
  return pw.call(ctx, std::move(req), callLimit_);
}

base::Result<std::shared_ptr<HostClient>> PlaywrightDriver::ensure(const base::Context& ctx) {
  std::lock_guard starting(startMu_);
  {
    std::lock_guard lock(mu_);
    if (pw_ && pw_->alive()) return pw_;
  }
  auto driver = driverPresent(places_);
  if (!driver || !browsersPresent(places_)) return base::fail(base::Error(ErrNotInstalled));
  std::vector<std::string> env = runnerenv::Environ();
  env.push_back("PLAYWRIGHT_BROWSERS_PATH=" + places_.browsers);
  auto c = HostClient::start(
      hostScript_, std::move(env),
      [this, links = links_](const Value& e) {
        std::string kind = e.value("event", std::string());
        if (kind == "nav") {
          std::string session = e.value("session", std::string());
          std::lock_guard lock(mu_);
          if (sessions_.contains(session)) urls_[session] = e.value("url", std::string());
        } else if (kind == "cdp") {
          links->message(e.value("link", int64_t{0}), e.value("message", std::string()));
        } else if (kind == "cdpEnd") {
          links->ended(e.value("link", int64_t{0}));
        }
      },
      [links = links_] { links->endAll(); });
  base::Status started;
  if (!c) {
    started = base::fail(c.error());
  } else if (auto a = call(ctx, **c,
                           Value{{"op", "start"},
                                 {"driver", base::fs::join(places_.driver, *driver, "package")}});
             !a) {
    started = base::fail(a.error());
  }
  if (!started) {
    const std::string& text = started.error().message();
    if (text.find("please install") != std::string::npos ||
        text.find("not found") != std::string::npos)
      return base::fail(base::Error(ErrNotInstalled));
    return base::fail(started.error());
  }
  // Sessions of a host that died are gone with it.
  std::lock_guard lock(mu_);
  sessions_.clear();
  urls_.clear();
  pw_ = *c;
  return pw_;
}

base::Result<std::shared_ptr<HostClient>> PlaywrightDriver::page(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!sessions_.contains(id) || !pw_) return base::fail(base::Error(ErrNoSession));
  return pw_;
}

Viewport viewportOf(const Options& options) {
  auto side = [](int asked, int fallback) {
    return asked <= 0 ? fallback : std::min(asked, kMaxViewportSide);
  };
  return Viewport{side(options.Width, 1280), side(options.Height, 800)};
}

base::Status PlaywrightDriver::Open(const base::Context& ctx, const std::string& id,
                                    const Options& options) {
  auto pw = ensure(ctx);
  if (!pw) return base::fail(pw.error());
  std::string profile = options.Profile.empty() ? base::fs::join(root_, id) : options.Profile;
  if (auto st = base::fs::makeDirAll(profile, 0700); !st)
    return base::fail(base::wrap(st.error(), "browser profile"));
  std::string exe;
  if (auto chromium = browsersPresent(places_))
    exe = base::fs::join(places_.browsers, *chromium, "chrome-linux", "chrome");
  Value req{{"op", "launch"},
            {"session", id},
            {"profile", profile},
            {"width", viewportOf(options).width},
            {"height", viewportOf(options).height}};
  if (!exe.empty()) req["executablePath"] = exe;
  auto launched = call(ctx, **pw, std::move(req));
  if (!launched) return base::fail(launched.error());
  {
    std::lock_guard lock(mu_);
    sessions_[id] = true;
    urls_[id] = launched->value("url", std::string());
  }
  return {};
}

std::optional<Point> PlaywrightDriver::boxCenter(const base::Context& ctx, HostClient& pw,
                                                 const std::string& id,
                                                 const std::string& selector) {
  if (selector.empty()) return std::nullopt;
  auto a = call(ctx, pw, Value{{"op", "box"}, {"session", id}, {"selector", selector}});
  if (!a) return std::nullopt;
  auto box = a->find("box");
  if (box == a->end() || !box->is_object()) return std::nullopt;
  double x = box->value("x", 0.0), y = box->value("y", 0.0);
  double w = box->value("width", 0.0), h = box->value("height", 0.0);
  return Point{x + w * 0.5, y + h * 0.5};
}

base::Result<ActResult> PlaywrightDriver::Act(const base::Context& ctx, const std::string& id,
                                              const browserpool::Act& act) {
  auto pw = page(id);
  if (!pw) return base::fail(pw.error());
  HostClient& c = **pw;
  ActResult out;
  Value req{{"session", id}};
  if (act.kind == "goto") {
    req["op"] = "goto";
    req["url"] = act.url;
  } else if (act.kind == "type") {
    out.cursor = boxCenter(ctx, c, id, act.selector);
    req["op"] = "fill";
    req["selector"] = act.selector;
    req["text"] = act.text;
  } else if (act.kind == "click" && !act.selector.empty()) {
    out.cursor = boxCenter(ctx, c, id, act.selector);
    req["op"] = "click";
    req["selector"] = act.selector;
  } else if (act.kind == "click") {
    out.cursor = Point{act.x, act.y};
    req["op"] = "mouse";
    req["x"] = act.x;
    req["y"] = act.y;
  } else if (act.kind == "press") {
    req["op"] = "press";
    req["key"] = act.key;
  } else if (act.kind == "scroll") {
    req["op"] = "evaluate";
    req["expression"] = fmt::format("window.scrollBy(0, {})", act.ms >= 400 ? act.ms : 400);
  } else if (act.kind == "wait") {
    req["op"] = "wait";
    req["ms"] = act.ms > 0 ? act.ms : 500;
  } else {
    return base::fail(base::errorf("browser act: unknown kind {}", base::quote(act.kind)));
  }
  if (auto a = call(ctx, c, std::move(req)); !a) return base::fail(a.error());
  auto u = call(ctx, c, Value{{"op", "url"}, {"session", id}});
  if (!u) return base::fail(u.error());
  out.url = u->value("url", std::string());
  return out;
}

std::string PlaywrightDriver::CDP(const std::string&) { return ""; }

base::Result<std::unique_ptr<DevTools>> PlaywrightDriver::DevTools(const std::string& id,
                                                                   const std::string& target,
                                                                   DevToolsSink sink) {
  auto pw = page(id);
  if (!pw) return base::fail(pw.error());
  int64_t link = links_->add(id, std::move(sink));
  auto opened =
      call(base::Context::background(), **pw,
           Value{{"op", "devtools"}, {"session", id}, {"link", link}, {"target", target}});
  if (!opened) {
    links_->drop(link);
    return base::fail(opened.error());
  }
  return std::unique_ptr<browserpool::DevTools>(new HostLink(*pw, links_, link));
}

base::Status PlaywrightDriver::Close(const base::Context& ctx, const std::string& id) {
  std::shared_ptr<HostClient> pw;
  {
    std::lock_guard lock(mu_);
    if (!sessions_.contains(id)) return base::fail(base::Error(ErrNoSession));
    sessions_.erase(id);
    urls_.erase(id);
    pw = pw_;
  }
  auto a = call(ctx, *pw, Value{{"op", "close"}, {"session", id}});
  links_->endSession(id);
  if (!a) return base::fail(a.error());
  return {};
}

base::Result<std::string> PlaywrightDriver::Read(const base::Context& ctx, const std::string& id,
                                                 const ReadKind& kind) {
  auto pw = page(id);
  if (!pw) return base::fail(pw.error());
  Value req{{"session", id}};
  if (kind == "html") {
    req["op"] = "html";
  } else if (kind == "links") {
    req["op"] = "evaluate";
    req["expression"] = kLinksExpr;
  } else {
    req["op"] = "innerText";
    req["selector"] = "body";
  }
  auto a = call(ctx, **pw, std::move(req));
  if (!a) return base::fail(a.error());
  return a->value("text", std::string());
}

bool PlaywrightDriver::Ready() {
  {
    std::lock_guard lock(mu_);
    if (pw_ && pw_->alive()) return true;
  }
  return ready(places_);
}

base::Result<Shot> PlaywrightDriver::Shot(const base::Context& ctx, const std::string& id) {
  auto pw = page(id);
  if (!pw) return base::fail(pw.error());
  auto a = call(ctx, **pw, Value{{"op", "shot"}, {"session", id}});
  if (!a) return base::fail(a.error());
  auto data = base::base64Decode(a->value("data", std::string()));
  if (!data) return base::fail(data.error());
  browserpool::Shot s;
  s.Data = std::move(*data);
  s.mime = "image/jpeg";
  s.width = a->value("width", 0);
  s.height = a->value("height", 0);
  s.takenAt = std::chrono::system_clock::now();
  return s;
}

std::string PlaywrightDriver::URL(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = urls_.find(id);
  return it == urls_.end() ? std::string() : it->second;
}

Install SystemInstaller::Status() {
  return browserpool::Install{
      ready(places_), places_.browsers,
      "Chromium plus the Playwright driver: links the system's chromium (apt-get install "
      "chromium) and downloads the driver once through npm"};
}

base::Status SystemInstaller::Install() {
  auto chromium = base::fs::stat(chromium_);
  if (!chromium || chromium->isDir())
    return base::fail(
        base::Error("chromium is not installed on this machine: apt-get install chromium"));
  if (!driverPresent(places_)) {
    const std::string& root = places_.driver;
    if (root.empty())
      return base::fail(base::Error("no per-user cache folder for the browser driver"));
    if (auto st = base::fs::makePrivateDir(root); !st) return base::fail(st.error());
    std::string work = base::fs::join(root, fmt::format(".install-{}", ::getpid()));
    (void)base::fs::removeAll(work);
    if (auto st = base::fs::makePrivateDir(work); !st) return base::fail(st.error());
    base::proc::Command cmd;
    cmd.argv = {npm_,         "install",   "--prefix",
                work,         "--no-save", "--ignore-scripts",
                "--no-audit", "--no-fund", fmt::format("playwright-core@{}", kDriverVersion)};
    cmd.env = runnerenv::Environ();
    cmd.dir = work;
    cmd.stdoutMode = base::proc::Output::kDiscard;
    cmd.stderrMode = base::proc::Output::kCapture;
    cmd.captureLimit = 64 << 10;
    cmd.timeout = std::chrono::minutes(10);
    auto out = base::proc::run(base::Context::background(), std::move(cmd));
    auto cleanup = [&] { (void)base::fs::removeAll(work); };
    if (!out.ok()) {
      std::string detail(base::trimView(out.stderrText));
      cleanup();
      return base::fail(detail.empty() ? base::wrap(out.status.error(), "npm install")
                                       : base::errorf("npm install: {}: {}",
                                                      out.status.error().message(), detail));
    }
    std::string pkg = base::fs::join(work, "node_modules", "playwright-core");
    auto cli = base::fs::stat(base::fs::join(pkg, "cli.js"));
    std::string dest = base::fs::join(root, std::string(kDriverVersion));
    if (!cli) {
      cleanup();
      return base::fail(base::Error("npm install: playwright-core has no cli.js"));
    }
    (void)base::fs::removeAll(dest);
    if (auto st = base::fs::makePrivateDir(dest); !st) {
      cleanup();
      return base::fail(st.error());
    }
    if (::rename(pkg.c_str(), base::fs::join(dest, "package").c_str()) != 0) {
      int err = errno;
      cleanup();
      return base::fail(base::sysError("rename", err));
    }
    cleanup();
  }
  if (!browsersPresent(places_)) {
    const std::string& root = places_.browsers;
    if (root.empty()) return base::fail(base::Error("no home folder for the browsers"));
    std::string folder = base::fs::join(root, "chromium-system", "chrome-linux");
    if (auto st = base::fs::makeDirAll(folder, 0755); !st) return base::fail(st.error());
    std::string link = base::fs::join(folder, "chrome");
    (void)::unlink(link.c_str());
    if (auto st = base::fs::symlink(chromium_, link); !st) return base::fail(st.error());
  }
  return {};
}

}  // namespace runner::browserpool
