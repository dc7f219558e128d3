#include "desktop/src/shell/app_base.h"

#include <cstdio>
#include <exception>

namespace desktop::shell {

base::Error noWindow(std::string_view label) {
  return base::errorf("window {} not found", base::quote(label));
}

base::Error noWebview(std::string_view label) {
  return base::errorf("webview {} not found", base::quote(label));
}

AppBase::AppBase(const Builder& builder, AppConfig config, base::Environment env,
                 std::vector<std::string> startArgs)
    : App(config.info),
      env_(std::move(env)),
      builder_(builder),
      config_(std::move(config)),
      startArgs_(std::move(startArgs)),
      runtime_(std::make_unique<Runtime>()) {
  AccessCheck check = config_.accessCheck;
  if (!check) {
    check = [](std::string_view command, const CallOrigin&) -> base::Status {
      return base::fail(base::errorf("Command {} not allowed by ACL", command));
    };
  }
  router_ = std::make_shared<IpcRouter>(static_cast<PageSink&>(*this), std::move(check),
                                        builder_.invokeHandler());
  if (builder_.has(Plugin::DeepLink) && startArgs_.size() > 1) {
    std::vector<std::string> rest(startArgs_.begin() + 1, startArgs_.end());
    if (auto link = deepLinkFromArgs(rest, config_.deepLinkSchemes)) pendingUrls_.push_back(*link);
  }
  ipcThread_ = std::jthread([this](std::stop_token st) {
    base::Context ctx;
    auto [c, cancel] = base::withCancel(ctx);
    std::stop_callback onStop(st, [&] { cancel(); });
    while (auto job = ipcQueue_.pop(c)) {
      try {
        (*job)();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "shell: IPC call threw: %s\n", e.what());
      }
    }
  });
}

AppBase::~AppBase() { shutdownBase(); }

bool AppBase::queueIpc(std::function<void()> job) { return ipcQueue_.tryPush(std::move(job)); }

bool AppBase::queueMessage(const CallOrigin& origin, std::string text) {
  return queueIpc([this, origin, text = std::move(text)] { router_->receive(origin, text); });
}

void AppBase::shutdownBase() {
  ipcQueue_.close();
  // A call that ends the program runs on the IPC thread itself; it is joined by the destructor.
  if (ipcThread_.joinable() && ipcThread_.get_id() != std::this_thread::get_id()) {
    ipcThread_.request_stop();
    ipcThread_.join();
  }
  // While the whole app stands: the threads the owners join may still call it, and find nothing
  // registered.
  states_.drop();
  instance_.reset();
  if (runtime_) runtime_->shutdown();
  runtime_.reset();
}

void AppBase::emit(const std::string& event, const Json& payload) { router_->emit(event, payload); }

void AppBase::listenPage(const std::string& webviewLabel, uint64_t document,
                         const std::string& event, uint32_t handler) {
  router_->addPageListener(webviewLabel, document, event, handler);
}

void AppBase::unlistenPage(const std::string& webviewLabel, uint64_t document,
                           const std::string& event, uint32_t handler) {
  router_->removePageListener(webviewLabel, document, event, handler);
}

void AppBase::emitTo(const std::string& label, const std::string& event, const Json& payload) {
  router_->emitTo(label, event, payload);
}

uint64_t AppBase::listen(const std::string& event, EventListener fn) {
  return router_->listen(event, std::move(fn));
}

void AppBase::unlisten(uint64_t id) { router_->unlisten(id); }

base::Result<std::unique_ptr<Child>> AppBase::spawn(const ChildSpec& spec, Child::Handler onEvent) {
  return spawnChild(spec, std::move(onEvent));
}

base::Result<AppPaths> AppBase::paths() const { return appPaths(env_, info().identifier); }

base::Status AppBase::autostartEnable() {
  auto exe = currentExe();
  if (!exe) return base::fail(exe.error());
  return Autostart(env_, info(), *exe, builder_.autostartSettings().args).enable();
}

base::Status AppBase::autostartDisable() { return Autostart(env_, info(), {}, {}).disable(); }

base::Result<bool> AppBase::autostartEnabled() const {
  return Autostart(env_, info(), {}, {}).isEnabled();
}

void AppBase::onOpenUrl(OpenUrlHandler fn) {
  std::vector<std::string> pending;
  {
    std::lock_guard lock(urlMu_);
    urlHandler_ = std::move(fn);
    pending.swap(pendingUrls_);
  }
  if (!pending.empty()) openUrls(pending);
}

void AppBase::openUrls(const std::vector<std::string>& urls) {
  OpenUrlHandler h;
  {
    std::lock_guard lock(urlMu_);
    if (!urlHandler_) {
      pendingUrls_.insert(pendingUrls_.end(), urls.begin(), urls.end());
      return;
    }
    h = urlHandler_;
  }
  try {
    h(*this, urls);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell: open-url handler threw: %s\n", e.what());
  }
}

base::Result<bool> AppBase::claimSingleInstance(const std::filesystem::path& runtimeDir,
                                                const InstanceMessage& mine) {
  if (!builder_.has(Plugin::SingleInstance)) return false;
  auto out = SingleInstance::start(runtimeDir, info().identifier, mine, [this](InstanceMessage m) {
    post([this, m = std::move(m)] { secondInstance(m); });
  });
  if (!out) return base::fail(out.error());
  if (out->handedOff) return true;
  instance_ = std::move(out->primary);
  return false;
}

base::Status AppBase::registerDeepLinks() {
  if (!builder_.has(Plugin::DeepLink) || config_.deepLinkSchemes.empty()) return {};
  auto exe = currentExe();
  if (!exe) return base::fail(exe.error());
  return registerUrlSchemes(env_, info(), *exe, config_.deepLinkSchemes);
}

void AppBase::secondInstance(const InstanceMessage& m) {
  const auto& s = builder_.singleInstanceSettings();
  if (s.deepLinkForwarding && builder_.has(Plugin::DeepLink) && m.args.size() > 1) {
    std::vector<std::string> rest(m.args.begin() + 1, m.args.end());
    if (auto link = deepLinkFromArgs(rest, config_.deepLinkSchemes)) openUrls({*link});
  }
  if (!s.onSecondInstance) return;
  try {
    s.onSecondInstance(*this, m.args, m.cwd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell: second-instance handler threw: %s\n", e.what());
  }
}

void AppBase::dispatchWindowEvent(const std::string& label, WindowEvent& ev) {
  for (const auto& h : builder_.windowEventHandlers()) {
    try {
      h(*this, label, ev);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: window-event handler threw: %s\n", e.what());
    }
  }
}

void AppBase::dispatchMenuEvent(const std::string& id) {
  for (const auto& h : builder_.menuEventHandlers()) {
    try {
      h(*this, id);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: menu-event handler threw: %s\n", e.what());
    }
  }
}

bool AppBase::dispatchLoadFailed(const LoadFailure& failure) {
  bool handled = false;
  for (const auto& h : builder_.loadFailedHandlers()) {
    try {
      handled = h(*this, failure) || handled;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: load-failed handler threw: %s\n", e.what());
    }
  }
  return handled;
}

bool AppBase::passesAccessCheck(std::string_view command, const std::string& windowLabel,
                                const std::string& webviewLabel, const std::string& url) const {
  if (!config_.accessCheck || url.empty()) return false;
  return static_cast<bool>(
      config_.accessCheck(command, originFor(windowLabel, webviewLabel, url, true)));
}

base::Status AppBase::runSetup() {
  if (const auto& hook = builder_.setupHook()) {
    base::Status st;
    try {
      st = hook(*this);
    } catch (const std::exception& e) {
      st = base::fail(base::errorf("setup threw: {}", e.what()));
    }
    if (!st) return st;
  }
  dispatchRunEvent(RunEvent{RunEvent::Kind::Ready, 0});
  return {};
}

void AppBase::dispatchRunEvent(const RunEvent& ev) {
  if (!runHandler_) return;
  try {
    runHandler_(*this, ev);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell: run-event handler threw: %s\n", e.what());
  }
}

CallOrigin AppBase::originFor(const std::string& windowLabel, const std::string& webviewLabel,
                              const std::string& url, bool topFrame) const {
  CallOrigin o;
  o.topFrame = topFrame;
  o.windowLabel = windowLabel;
  o.webviewLabel = webviewLabel;
  o.url = url;
  std::string origin = pageOrigin();
  // Local only when the address is below the page origin itself, not merely prefixed by it.
  o.local = url.size() >= origin.size() + 1 && url.starts_with(origin) && url[origin.size()] == '/';
  return o;
}

}  // namespace desktop::shell
