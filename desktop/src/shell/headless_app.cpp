#include "desktop/src/shell/headless_app.h"

#include <fmt/format.h>

#include <future>

#include "desktop/src/shell/accelerator.h"

namespace desktop::shell {

namespace {

base::Error noWindow(std::string_view label) {
  return base::errorf("window {} not found", base::quote(label));
}

base::Error noWebview(std::string_view label) {
  return base::errorf("webview {} not found", base::quote(label));
}

}  // namespace

HeadlessApp::HeadlessApp(const Builder& builder, AppConfig config, EnvLookup env,
                         std::vector<std::string> startArgs)
    : AppBase(builder, std::move(config), std::move(env), std::move(startArgs)) {
  monitors_.push_back(Monitor{"headless-0", {0, 0, 1920, 1080}, {0, 0, 1920, 1050}, 1, true});
  loop_ = std::jthread([this](std::stop_token st) { loop(st); });
  sync();  // mainId_ is known from here on
}

HeadlessApp::~HeadlessApp() {
  shutdownBase();
  loop_.request_stop();
  loopCv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void HeadlessApp::loop(std::stop_token st) {
  {
    std::lock_guard lock(loopMu_);
    mainId_ = std::this_thread::get_id();
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(loopMu_);
      loopCv_.wait(lock, [&] { return !queue_.empty() || st.stop_requested(); });
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void HeadlessApp::post(std::function<void()> fn) {
  {
    std::lock_guard lock(loopMu_);
    queue_.push_back(std::move(fn));
  }
  loopCv_.notify_one();
}

bool HeadlessApp::onMainThread() const {
  std::lock_guard lock(loopMu_);
  return std::this_thread::get_id() == mainId_;
}

void HeadlessApp::sync() {
  if (onMainThread()) return;
  std::promise<void> done;
  auto f = done.get_future();
  post([&] { done.set_value(); });
  f.wait();
}

base::Status HeadlessApp::start(RunEventHandler onRunEvent) {
  setRunHandler(std::move(onRunEvent));
  std::promise<base::Status> result;
  auto f = result.get_future();
  post([&] {
    for (const auto& spec : config().windows) {
      if (auto st = createWindow(spec); !st) {
        result.set_value(st);
        return;
      }
    }
    result.set_value(runSetup());
  });
  return f.get();
}

void HeadlessApp::record(std::string op) {
  std::lock_guard lock(mu_);
  ops_.push_back(std::move(op));
}

std::string HeadlessApp::localUrl(std::string_view path) const {
  std::string p(path);
  if (!p.starts_with("/")) p = "/" + p;
  return pageOrigin() + p;
}

std::string HeadlessApp::pageUrl(const Page& page) const {
  return page.kind == Page::Kind::Local ? localUrl(page.address) : page.address;
}

base::Status HeadlessApp::withWindow(std::string_view label,
                                     const std::function<void(WindowRecord&)>& fn,
                                     std::string_view op) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return base::fail(noWindow(label));
  fn(it->second);
  ops_.push_back(fmt::format("{} {}", op, label));
  return {};
}

base::Status HeadlessApp::withWebview(std::string_view label,
                                      const std::function<void(WebviewRecord&)>& fn,
                                      std::string_view op) {
  std::lock_guard lock(mu_);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return base::fail(noWebview(label));
  fn(it->second);
  ops_.push_back(fmt::format("{} {}", op, label));
  return {};
}

base::Status HeadlessApp::createWindow(const WindowSpec& spec) {
  std::lock_guard lock(mu_);
  if (spec.label.empty()) return base::fail(base::Error("a window needs a label"));
  if (windows_.contains(spec.label) || webviews_.contains(spec.label)) {
    return base::fail(
        base::errorf("a webview with label {} already exists", base::quote(spec.label)));
  }
  WindowRecord w;
  w.spec = spec;
  w.state.visible = spec.visible;
  w.state.focused = spec.visible && spec.focus && spec.focusable;
  w.state.size = spec.size;
  if (spec.position) {
    w.state.position = *spec.position;
  } else if (spec.center && !monitors_.empty()) {
    const Rect& b = monitors_.front().bounds;
    w.state.position = {b.x + (b.width - spec.size.width) / 2,
                        b.y + (b.height - spec.size.height) / 2};
  }
  windows_.emplace(spec.label, w);
  WebviewRecord v;
  v.label = spec.label;
  v.window = spec.label;
  v.url = pageUrl(spec.page);
  v.bounds = {0, 0, spec.size.width, spec.size.height};
  webviews_.emplace(spec.label, v);
  ops_.push_back("create " + spec.label);
  return {};
}

bool HeadlessApp::hasWindow(std::string_view label) const {
  std::lock_guard lock(mu_);
  return windows_.contains(label);
}

std::vector<std::string> HeadlessApp::windowLabels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : windows_) out.push_back(k);
  return out;
}

base::Status HeadlessApp::showWindow(std::string_view label) {
  return withWindow(
      label, [](WindowRecord& w) { w.state.visible = true; }, "show");
}

base::Status HeadlessApp::hideWindow(std::string_view label) {
  return withWindow(
      label,
      [](WindowRecord& w) {
        w.state.visible = false;
        w.state.focused = false;
      },
      "hide");
}

base::Status HeadlessApp::focusWindow(std::string_view label) {
  return withWindow(
      label,
      [this](WindowRecord& w) {
        if (!w.spec.focusable) return;
        for (auto& [k, other] : windows_) other.state.focused = false;
        w.state.focused = true;
      },
      "focus");
}

base::Status HeadlessApp::unminimizeWindow(std::string_view label) {
  return withWindow(
      label, [](WindowRecord& w) { w.state.minimized = false; }, "unminimize");
}

base::Status HeadlessApp::minimizeWindow(std::string_view label) {
  return withWindow(
      label,
      [](WindowRecord& w) {
        w.state.minimized = true;
        w.state.focused = false;
      },
      "minimize");
}

base::Status HeadlessApp::setWindowPosition(std::string_view label, Position p) {
  return withWindow(
      label, [p](WindowRecord& w) { w.state.position = p; }, "move");
}

base::Status HeadlessApp::setWindowSize(std::string_view label, Size s) {
  return withWindow(
      label, [s](WindowRecord& w) { w.state.size = s; }, "resize");
}

base::Status HeadlessApp::setWindowFullscreen(std::string_view label, bool on) {
  return withWindow(
      label, [on](WindowRecord& w) { w.state.fullscreen = on; },
      on ? "fullscreen" : "unfullscreen");
}

base::Status HeadlessApp::setWindowAlwaysOnTop(std::string_view label, bool on) {
  return withWindow(
      label, [on](WindowRecord& w) { w.spec.alwaysOnTop = on; },
      on ? "always-on-top" : "not-always-on-top");
}

base::Status HeadlessApp::setWindowFocusable(std::string_view label, bool on) {
  return withWindow(
      label, [on](WindowRecord& w) { w.spec.focusable = on; }, on ? "focusable" : "not-focusable");
}

base::Status HeadlessApp::setWindowTitle(std::string_view label, std::string_view title) {
  return withWindow(
      label, [title](WindowRecord& w) { w.spec.title = std::string(title); }, "title");
}

base::Result<WindowState> HeadlessApp::windowState(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return base::fail(noWindow(label));
  return it->second.state;
}

void HeadlessApp::removeWindowLocked(const std::string& label) {
  windows_.erase(label);
  for (auto it = webviews_.begin(); it != webviews_.end();) {
    if (it->second.window == label) {
      router().forgetWebview(it->first);
      it = webviews_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Status HeadlessApp::closeWindow(std::string_view label) {
  if (!hasWindow(label)) return base::fail(noWindow(label));
  requestClose(label);
  return {};
}

base::Status HeadlessApp::destroyWindow(std::string_view label) {
  std::string l(label);
  {
    std::lock_guard lock(mu_);
    if (!windows_.contains(label)) return base::fail(noWindow(label));
    removeWindowLocked(l);
    ops_.push_back("destroy " + l);
  }
  auto destroyed = [this, l] {
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Destroyed;
    dispatchWindowEvent(l, ev);
  };
  if (onMainThread()) {
    destroyed();
  } else {
    post(destroyed);
  }
  return {};
}

base::Status HeadlessApp::createChildWebview(std::string_view windowLabel,
                                             const ChildWebviewSpec& spec) {
  std::string url = pageUrl(spec.page);
  if (spec.onNavigation && !spec.onNavigation(url)) {
    return base::fail(base::errorf("navigation to {} refused", url));
  }
  std::lock_guard lock(mu_);
  if (!windows_.contains(windowLabel)) return base::fail(noWindow(windowLabel));
  if (spec.label.empty() || webviews_.contains(spec.label) || windows_.contains(spec.label)) {
    return base::fail(
        base::errorf("a webview with label {} already exists", base::quote(spec.label)));
  }
  WebviewRecord v;
  v.label = spec.label;
  v.window = std::string(windowLabel);
  v.url = url;
  v.bounds = spec.bounds;
  v.onNavigation = spec.onNavigation;
  webviews_.emplace(spec.label, v);
  ops_.push_back(fmt::format("create-webview {} in {}", spec.label, windowLabel));
  return {};
}

bool HeadlessApp::hasWebview(std::string_view label) const {
  std::lock_guard lock(mu_);
  return webviews_.contains(label);
}

base::Status HeadlessApp::setWebviewBounds(std::string_view label, Rect r) {
  return withWebview(
      label, [r](WebviewRecord& v) { v.bounds = r; }, "bounds");
}

base::Status HeadlessApp::showWebview(std::string_view label) {
  return withWebview(
      label, [](WebviewRecord& v) { v.visible = true; }, "show-webview");
}

base::Status HeadlessApp::hideWebview(std::string_view label) {
  return withWebview(
      label, [](WebviewRecord& v) { v.visible = false; }, "hide-webview");
}

base::Status HeadlessApp::closeWebview(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return base::fail(noWebview(label));
  if (it->second.window == it->second.label) {
    return base::fail(base::Error("a window's own webview closes with the window"));
  }
  router().forgetWebview(it->first);
  ops_.push_back(fmt::format("close-webview {}", label));
  webviews_.erase(it);
  return {};
}

base::Status HeadlessApp::navigate(std::string_view label, const Page& page) {
  std::string url = pageUrl(page);
  std::string l(label);
  {
    std::lock_guard lock(mu_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return base::fail(noWebview(label));
    it->second.url = url;
    ++it->second.document;
    ops_.push_back(fmt::format("navigate {} {}", label, url));
  }
  router().forgetWebview(l);  // a new document has no listeners yet
  return {};
}

base::Result<std::string> HeadlessApp::webviewUrl(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return base::fail(noWebview(label));
  return it->second.url;
}

base::Status HeadlessApp::evalScript(std::string_view label, std::string_view script) {
  return withWebview(
      label, [script](WebviewRecord& v) { v.scripts.emplace_back(script); }, "eval");
}

void HeadlessApp::deliver(const std::string& webviewLabel, uint64_t document, const Json& message) {
  std::lock_guard lock(mu_);
  auto it = webviews_.find(webviewLabel);
  if (it != webviews_.end() && it->second.document == document) {
    it->second.messages.push_back(message);
  }
}

void HeadlessApp::emit(const std::string& event, const Json& payload) {
  {
    std::lock_guard lock(mu_);
    emitted_.push_back({std::nullopt, event, payload});
  }
  AppBase::emit(event, payload);
}

void HeadlessApp::emitTo(const std::string& label, const std::string& event, const Json& payload) {
  {
    std::lock_guard lock(mu_);
    emitted_.push_back({label, event, payload});
  }
  AppBase::emitTo(label, event, payload);
}

MenuItem* HeadlessApp::findItemLocked(std::string_view id) {
  std::function<MenuItem*(std::vector<MenuItem>&)> walk =
      [&](std::vector<MenuItem>& items) -> MenuItem* {
    for (auto& it : items) {
      if (it.kind != MenuItem::Kind::Submenu && it.kind != MenuItem::Kind::Separator &&
          it.kind != MenuItem::Kind::Standard && it.id == id) {
        return &it;
      }
      if (auto* found = walk(it.items)) return found;
    }
    return nullptr;
  };
  for (auto& [k, t] : trays_) {
    if (auto* f = walk(t.menu.items)) return f;
  }
  if (appMenu_) return walk(appMenu_->items);
  return nullptr;
}

const MenuItem* HeadlessApp::findItemLocked(std::string_view id) const {
  return const_cast<HeadlessApp*>(this)->findItemLocked(id);
}

base::Status HeadlessApp::setAppMenu(const Menu& menu) {
  std::lock_guard lock(mu_);
  appMenu_ = menu;
  ops_.push_back("app-menu");
  return {};
}

base::Status HeadlessApp::createTray(TraySpec spec) {
  std::lock_guard lock(mu_);
  if (spec.icon.empty()) return base::fail(base::Error("a tray icon needs an image"));
  if (trays_.contains(spec.id)) {
    return base::fail(base::errorf("tray {} already exists", base::quote(spec.id)));
  }
  ops_.push_back("tray " + spec.id);
  trays_.emplace(spec.id, std::move(spec));
  return {};
}

bool HeadlessApp::hasTray(std::string_view id) const {
  std::lock_guard lock(mu_);
  return trays_.contains(id);
}

base::Status HeadlessApp::setTrayTooltip(std::string_view id, std::string_view text) {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return base::fail(base::errorf("tray {} not found", base::quote(id)));
  it->second.tooltip = std::string(text);
  return {};
}

base::Result<bool> HeadlessApp::menuItemChecked(std::string_view id) const {
  std::lock_guard lock(mu_);
  const MenuItem* m = findItemLocked(id);
  if (m == nullptr || m->kind != MenuItem::Kind::Check) {
    return base::fail(base::errorf("check item {} not found", base::quote(id)));
  }
  return m->checked;
}

base::Status HeadlessApp::setMenuItemChecked(std::string_view id, bool on) {
  std::lock_guard lock(mu_);
  MenuItem* m = findItemLocked(id);
  if (m == nullptr || m->kind != MenuItem::Kind::Check) {
    return base::fail(base::errorf("check item {} not found", base::quote(id)));
  }
  m->checked = on;
  return {};
}

base::Status HeadlessApp::registerShortcut(std::string_view accelerator, ShortcutHandler fn) {
  // Read as the GTK shell reads it, so that a text it refuses is refused here too.
  if (auto gtk = gtkAccelerator(accelerator); !gtk) return base::fail(gtk.error());
  std::lock_guard lock(mu_);
  if (shortcuts_.contains(accelerator)) {
    return base::fail(base::errorf("shortcut {} is already registered", accelerator));
  }
  shortcuts_.emplace(std::string(accelerator), std::move(fn));
  ops_.push_back(fmt::format("shortcut {}", accelerator));
  return {};
}

base::Status HeadlessApp::unregisterShortcut(std::string_view accelerator) {
  std::lock_guard lock(mu_);
  auto it = shortcuts_.find(accelerator);
  if (it == shortcuts_.end()) {
    return base::fail(base::errorf("shortcut {} is not registered", accelerator));
  }
  shortcuts_.erase(it);
  return {};
}

bool HeadlessApp::isShortcutRegistered(std::string_view accelerator) const {
  std::lock_guard lock(mu_);
  return shortcuts_.contains(accelerator);
}

std::vector<Monitor> HeadlessApp::monitors() const {
  std::lock_guard lock(mu_);
  return monitors_;
}

std::optional<Position> HeadlessApp::cursorPosition() const {
  std::lock_guard lock(mu_);
  return cursor_;
}

void HeadlessApp::showMessage(const MessageDialog& d, std::function<void()> done) {
  {
    std::lock_guard lock(mu_);
    dialogs_.push_back(fmt::format("message: {}: {}", d.title, d.text));
  }
  if (done) post(std::move(done));
}

void HeadlessApp::confirm(const ConfirmDialog& d, std::function<void(bool)> done) {
  bool answer = false;
  {
    std::lock_guard lock(mu_);
    dialogs_.push_back(fmt::format("confirm: {}: {}", d.title, d.text));
    if (!confirmAnswers_.empty()) {
      answer = confirmAnswers_.front();
      confirmAnswers_.pop_front();
    }
  }
  if (done) post([done = std::move(done), answer] { done(answer); });
}

void HeadlessApp::pickFolder(const FolderDialog& d,
                             std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mu_);
    dialogs_.push_back(fmt::format("folder: {}", d.title));
    if (!folderAnswers_.empty()) {
      answer = folderAnswers_.front();
      folderAnswers_.pop_front();
    }
  }
  if (done) post([done = std::move(done), answer] { done(answer); });
}

base::Status HeadlessApp::notify(const Notification& n) {
  std::lock_guard lock(mu_);
  if (notifyError_) return base::fail(base::Error(*notifyError_));
  notifications_.push_back(n);
  return {};
}

base::Status HeadlessApp::setClipboardText(std::string_view text) {
  std::lock_guard lock(mu_);
  clipboard_ = std::string(text);
  clipboardSet_ = true;
  return {};
}

base::Result<std::string> HeadlessApp::clipboardText() const {
  std::lock_guard lock(mu_);
  if (!clipboardSet_) return base::fail(base::Error("the clipboard holds no text"));
  return clipboard_;
}

base::Status HeadlessApp::openUrl(std::string_view url) {
  std::lock_guard lock(mu_);
  opened_.push_back(fmt::format("url {}", url));
  return {};
}

base::Status HeadlessApp::openPath(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  opened_.push_back("path " + path.string());
  return {};
}

base::Status HeadlessApp::revealPath(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  opened_.push_back("reveal " + path.string());
  return {};
}

void HeadlessApp::exit(int code) {
  post([this, code] {
    {
      std::lock_guard lock(mu_);
      if (exitCode_) return;
      exitCode_ = code;
    }
    dispatchRunEvent(RunEvent{RunEvent::Kind::ExitRequested, code});
    dispatchRunEvent(RunEvent{RunEvent::Kind::Exit, code});
  });
}

void HeadlessApp::restart() {
  {
    std::lock_guard lock(mu_);
    restart_ = true;
  }
  exit(0);
}

base::Status HeadlessApp::startDragging(std::string_view label) {
  return withWindow(
      label, [](WindowRecord&) {}, "drag");
}

base::Result<HeadlessApp::Answer> HeadlessApp::invoke(std::string_view webviewLabel,
                                                      std::string command, Invoke::Payload payload,
                                                      std::chrono::milliseconds timeout) {
  return invokeFromFrame(webviewLabel, true, std::move(command), std::move(payload), timeout);
}

base::Result<HeadlessApp::Answer> HeadlessApp::invokeFromFrame(std::string_view webviewLabel,
                                                               bool topFrame, std::string command,
                                                               Invoke::Payload payload,
                                                               std::chrono::milliseconds timeout) {
  CallOrigin origin;
  {
    std::lock_guard lock(mu_);
    auto it = webviews_.find(webviewLabel);
    if (it == webviews_.end()) return base::fail(noWebview(webviewLabel));
    origin = originFor(it->second.window, it->second.label, it->second.url, topFrame);
    origin.document = it->second.document;
  }
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  bool queued = queueIpc(
      [this, origin, command = std::move(command), payload = std::move(payload), p]() mutable {
        router().call(origin, std::move(command), std::move(payload), [p](bool ok, Json value) {
          p->set_value(Answer{ok, std::move(value)});
        });
      });
  if (!queued) return base::fail(base::Error("the IPC queue is full"));
  if (f.wait_for(timeout) != std::future_status::ready) {
    return base::fail(base::Error(base::kTimeout, "no answer in time"));
  }
  return f.get();
}

void HeadlessApp::pageMessage(std::string_view webviewLabel, std::string_view text, bool topFrame) {
  CallOrigin origin;
  {
    std::lock_guard lock(mu_);
    auto it = webviews_.find(webviewLabel);
    if (it == webviews_.end()) return;
    origin = originFor(it->second.window, it->second.label, it->second.url, topFrame);
    origin.document = it->second.document;
  }
  auto taken = std::make_shared<std::promise<void>>();
  auto f = taken->get_future();
  bool queued = queueIpc([this, origin, text = std::string(text), taken] {
    router().receive(origin, text);
    taken->set_value();
  });
  if (queued) f.wait();
}

PageAnswer HeadlessApp::requestPage(std::string_view path) const {
  if (!config().pageHandler) return PageAnswer{404, {{"Content-Type", "text/plain"}}, "not found"};
  return config().pageHandler(path);
}

void HeadlessApp::requestClose(std::string_view label) {
  std::string l(label);
  post([this, l] {
    if (!hasWindow(l)) return;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::CloseRequested;
    dispatchWindowEvent(l, ev);
    if (!ev.closePrevented) (void)destroyWindow(l);
  });
}

void HeadlessApp::setFocused(std::string_view label, bool focused) {
  std::string l(label);
  post([this, l, focused] {
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(l);
      if (it == windows_.end()) return;
      it->second.state.focused = focused;
    }
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Focused;
    ev.focused = focused;
    dispatchWindowEvent(l, ev);
  });
}

void HeadlessApp::moveByUser(std::string_view label, Position p) {
  std::string l(label);
  post([this, l, p] {
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(l);
      if (it == windows_.end()) return;
      it->second.state.position = p;
    }
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Moved;
    ev.position = p;
    dispatchWindowEvent(l, ev);
  });
}

bool HeadlessApp::pageNavigates(std::string_view label, const std::string& url) {
  std::function<bool(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return false;
    hook = it->second.onNavigation;
  }
  if (hook && !hook(url)) return false;
  {
    std::lock_guard lock(mu_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return false;
    it->second.url = url;
    ++it->second.document;
  }
  router().forgetWebview(std::string(label));
  return true;
}

void HeadlessApp::clickTrayItem(std::string_view trayId, std::string_view itemId) {
  std::string t(trayId), i(itemId);
  post([this, t, i] {
    std::function<void(App&, const std::string&)> handler;
    {
      std::lock_guard lock(mu_);
      auto it = trays_.find(t);
      if (it == trays_.end()) return;
      if (MenuItem* m = findItemLocked(i); m && m->kind == MenuItem::Kind::Check) {
        m->checked = !m->checked;  // the click toggles the mark before the handler runs
      }
      handler = it->second.onMenu;
    }
    if (handler) handler(*this, i);
  });
}

void HeadlessApp::clickTrayIcon(std::string_view trayId, const TrayIconEvent& ev) {
  std::string t(trayId);
  post([this, t, ev] {
    std::function<void(App&, const TrayIconEvent&)> handler;
    {
      std::lock_guard lock(mu_);
      auto it = trays_.find(t);
      if (it == trays_.end()) return;
      handler = it->second.onIconEvent;
    }
    if (handler) handler(*this, ev);
  });
}

void HeadlessApp::clickMenuItem(std::string_view itemId) {
  std::string i(itemId);
  post([this, i] {
    {
      std::lock_guard lock(mu_);
      if (MenuItem* m = findItemLocked(i); m && m->kind == MenuItem::Kind::Check) {
        m->checked = !m->checked;
      }
    }
    dispatchMenuEvent(i);
  });
}

void HeadlessApp::pressShortcut(std::string_view accelerator) {
  std::string a(accelerator);
  post([this, a] {
    ShortcutHandler h;
    {
      std::lock_guard lock(mu_);
      auto it = shortcuts_.find(a);
      if (it == shortcuts_.end()) return;
      h = it->second;
    }
    if (h) h(*this, ShortcutEvent{a, ShortcutEvent::State::Pressed});
  });
}

void HeadlessApp::secondStart(std::vector<std::string> args, std::string cwd) {
  InstanceMessage m{std::move(args), std::move(cwd)};
  post([this, m] { secondInstance(m); });
}

void HeadlessApp::setMonitors(std::vector<Monitor> m) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(m);
}

void HeadlessApp::setCursor(std::optional<Position> p) {
  std::lock_guard lock(mu_);
  cursor_ = p;
}

void HeadlessApp::queueConfirmAnswer(bool ok) {
  std::lock_guard lock(mu_);
  confirmAnswers_.push_back(ok);
}

void HeadlessApp::queueFolderAnswer(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  folderAnswers_.push_back(std::move(path));
}

void HeadlessApp::setNotifyError(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  notifyError_ = std::move(error);
}

std::optional<HeadlessApp::WindowRecord> HeadlessApp::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<HeadlessApp::WebviewRecord> HeadlessApp::webview(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessApp::operations() const {
  std::lock_guard lock(mu_);
  return ops_;
}

void HeadlessApp::clearOperations() {
  std::lock_guard lock(mu_);
  ops_.clear();
}

std::vector<HeadlessApp::EmittedEvent> HeadlessApp::emitted() const {
  std::lock_guard lock(mu_);
  return emitted_;
}

std::optional<Menu> HeadlessApp::appMenu() const {
  std::lock_guard lock(mu_);
  return appMenu_;
}

std::optional<TraySpec> HeadlessApp::tray(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessApp::dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

std::vector<Notification> HeadlessApp::notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

std::vector<std::string> HeadlessApp::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::optional<int> HeadlessApp::exitCode() const {
  std::lock_guard lock(mu_);
  return exitCode_;
}

bool HeadlessApp::restartRequested() const {
  std::lock_guard lock(mu_);
  return restart_;
}

}  // namespace desktop::shell
