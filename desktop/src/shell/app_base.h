#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/src/shell/app.h"
#include "desktop/src/shell/builder.h"
#include "desktop/src/shell/desktop_entry.h"
#include "desktop/src/shell/single_instance.h"

namespace desktop::shell {

// The errors both shells give for a label they do not know.
base::Error noWindow(std::string_view label);
base::Error noWebview(std::string_view label);

// What the GTK shell and the headless one share: the runtime, IPC and events, managed plug-in
// services (single instance, deep links, autostart, folders, child processes) and the dispatch of
// window, menu and run events to the program's handlers.
class AppBase : public App, protected PageSink {
 public:
  AppBase(const Builder& builder, AppConfig config, base::Environment env,
          std::vector<std::string> startArgs);
  ~AppBase() override;

  Runtime& runtime() override { return *runtime_; }
  StateBag& states() override { return states_; }
  Image defaultWindowIcon() const override { return config_.windowIcon; }

  void emit(const std::string& event, const Json& payload) override;
  void emitTo(const std::string& label, const std::string& event, const Json& payload) override;
  uint64_t listen(const std::string& event, EventListener fn) override;
  void unlisten(uint64_t id) override;
  void listenPage(const std::string& webviewLabel, uint64_t document, const std::string& event,
                  uint32_t handler) override;
  void unlistenPage(const std::string& webviewLabel, uint64_t document, const std::string& event,
                    uint32_t handler) override;

  base::Result<std::unique_ptr<Child>> spawn(const ChildSpec& spec,
                                             Child::Handler onEvent) override;
  base::Result<AppPaths> paths() const override;

  base::Status autostartEnable() override;
  base::Status autostartDisable() override;
  base::Result<bool> autostartEnabled() const override;
  void onOpenUrl(OpenUrlHandler fn) override;

  const AppConfig& config() const { return config_; }
  const Builder& builder() const { return builder_; }
  IpcRouter& router() { return *router_; }

  // Becomes the first instance, or hands this start's arguments to the running one (true).
  base::Result<bool> claimSingleInstance(const std::filesystem::path& runtimeDir,
                                         const InstanceMessage& mine);
  // Registers the link schemes with the desktop (deep-link plug-in).
  base::Status registerDeepLinks();

 protected:
  // A later start reached us; runs on the main thread.
  void secondInstance(const InstanceMessage& m);
  void openUrls(const std::vector<std::string>& urls);
  void dispatchWindowEvent(const std::string& label, WindowEvent& ev);
  void dispatchMenuEvent(const std::string& id);
  // True when a handler shows something else instead of the failed page.
  bool dispatchLoadFailed(const LoadFailure& failure);
  // Whether a call of `command` from the top frame of a page at `url` passes the access check.
  bool passesAccessCheck(std::string_view command, const std::string& windowLabel,
                         const std::string& webviewLabel, const std::string& url) const;
  // Calls the setup hook, then the Ready run event. An error of the hook is returned.
  base::Status runSetup();
  void dispatchRunEvent(const RunEvent& ev);
  void setRunHandler(RunEventHandler h) { runHandler_ = std::move(h); }
  // The origin of a call from a web view whose page shows `url`; `topFrame` as the engine
  // reported where the message entered.
  CallOrigin originFor(const std::string& windowLabel, const std::string& webviewLabel,
                       const std::string& url, bool topFrame) const;
  virtual std::string pageOrigin() const = 0;
  // Work for the IPC thread, which takes the pages' calls one at a time in the order they came;
  // false when its queue is full (the work is dropped).
  bool queueIpc(std::function<void()> job);
  // One page message (its JSON text) for the IPC thread.
  bool queueMessage(const CallOrigin& origin, std::string text);
  // Ends the IPC thread, the runtime and the single-instance listener; derived destructors call
  // it first, so that no call or task outlives the members it may use.
  void shutdownBase();

  const std::vector<std::string>& startArgs() const { return startArgs_; }
  // The program's settings, as its entry read them.
  base::Environment env_;

 private:
  Builder builder_;
  AppConfig config_;
  std::vector<std::string> startArgs_;
  std::unique_ptr<Runtime> runtime_;
  StateBag states_;
  std::shared_ptr<IpcRouter> router_;
  BoundedQueue<std::function<void()>> ipcQueue_{4096};
  std::jthread ipcThread_;
  std::unique_ptr<SingleInstance> instance_;
  RunEventHandler runHandler_;

  std::mutex urlMu_;
  OpenUrlHandler urlHandler_;
  std::vector<std::string> pendingUrls_;
};

}  // namespace desktop::shell
