#include <fmt/format.h>

#include <future>

#include "desktop/src/shell/headless_app.h"

namespace desktop::shell {

std::string HeadlessApp::localUrl(std::string_view path) const {
  std::string p(path);
  if (!p.starts_with("/")) p = "/" + p;
  return pageOrigin() + p;
}

std::string HeadlessApp::pageUrl(const Page& page) const {
  return page.kind == Page::Kind::Local ? localUrl(page.address) : page.address;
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
    it->second.loadFailed = false;
    it->second.failureHandled = false;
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

bool HeadlessApp::pageMayCall(std::string_view label, std::string_view command) const {
  std::string window, url;
  {
    std::lock_guard lock(mu_);
    auto it = webviews_.find(label);
    if (it == webviews_.end() || it->second.loadFailed) return false;
    window = it->second.window;
    url = it->second.url;
  }
  return passesAccessCheck(command, window, std::string(label), url);
}

void HeadlessApp::failLoad(std::string_view label, std::string reason) {
  LoadFailure failure;
  {
    std::lock_guard lock(mu_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return;
    it->second.loadFailed = true;
    failure = {it->second.label, it->second.window, it->second.url, std::move(reason)};
    ops_.push_back(fmt::format("load-failed {}", label));
  }
  post([this, failure] {
    bool handled = dispatchLoadFailed(failure);
    std::lock_guard lock(mu_);
    auto it = webviews_.find(failure.webview);
    if (it != webviews_.end() && it->second.url == failure.url) it->second.failureHandled = handled;
  });
}

base::Status HeadlessApp::evalScript(std::string_view label, std::string_view script) {
  return withWebview(
      label, [script](WebviewRecord& v) { v.scripts.emplace_back(script); }, "eval");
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
    it->second.loadFailed = false;
    it->second.failureHandled = false;
  }
  router().forgetWebview(std::string(label));
  return true;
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

std::optional<HeadlessApp::WebviewRecord> HeadlessApp::webview(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return std::nullopt;
  return it->second;
}

}  // namespace desktop::shell
