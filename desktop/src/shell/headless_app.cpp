#include "desktop/src/shell/headless_app.h"

#include <future>

namespace desktop::shell {

HeadlessApp::HeadlessApp(const Builder& builder, AppConfig config, base::Environment env,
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

void HeadlessApp::deliver(const std::string& webviewLabel, uint64_t document, const Json& message) {
  std::lock_guard lock(mu_);
  auto it = webviews_.find(webviewLabel);
  if (it != webviews_.end() && it->second.document == document) {
    it->second.messages.push_back(message);
  }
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

void HeadlessApp::secondStart(std::vector<std::string> args, std::string cwd) {
  InstanceMessage m{std::move(args), std::move(cwd)};
  post([this, m] { secondInstance(m); });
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

std::optional<int> HeadlessApp::exitCode() const {
  std::lock_guard lock(mu_);
  return exitCode_;
}

bool HeadlessApp::restartRequested() const {
  std::lock_guard lock(mu_);
  return restart_;
}

}  // namespace desktop::shell
