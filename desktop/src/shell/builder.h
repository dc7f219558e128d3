#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/src/shell/app.h"
#include "desktop/src/shell/ipc.h"
#include "desktop/src/shell/single_instance.h"
#include "desktop/src/shell/types.h"

namespace desktop::shell {

enum class Plugin {
  SingleInstance,
  Updater,
  Notification,
  Process,
  Dialog,
  DeepLink,
  Opener,
  Shell,
  GlobalShortcut,
  Autostart
};
const char* pluginName(Plugin p);

using SecondInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;
using WindowEventHandler = std::function<void(App&, const std::string& label, WindowEvent&)>;
using MenuEventHandler = std::function<void(App&, const std::string& itemId)>;
// Runs on the main thread; true when the program shows something else instead, so that the
// engine shows no error page of its own.
using LoadFailedHandler = std::function<bool(App&, const LoadFailure&)>;
using SetupHook = std::function<base::Status(App&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

// What the program tells the shell about itself before the first window opens.
struct AppConfig {
  AppInfo info;
  std::vector<WindowSpec> windows;  // made in this order when the loop starts
  Image windowIcon;
  std::vector<std::string> deepLinkSchemes;  // "vemora"
  // The page origin's answers; without one every page request answers 404.
  PageHandler pageHandler;
  // Consulted for every IPC call; without one every call is refused.
  AccessCheck accessCheck;
  // Scripts added to every page after the shell's own, in order (plug-in scripts).
  std::vector<std::string> pageScripts;
  // Plug-in settings by plug-in name, as given by the program ("updater": endpoints, key).
  Json pluginSettings = Json::object();
};

// Collects plug-ins and handlers; the platform's build step turns it and an AppConfig into an
// App. Plug-ins are set up in the order they were added.
class Builder {
 public:
  struct SingleInstanceSettings {
    SecondInstanceHandler onSecondInstance;
    bool deepLinkForwarding = false;  // offer a second start's one argument to the deep link first
  };
  struct OpenerSettings {
    // Links a page opens in a new window, or with Ctrl or Shift held, go to the default program.
    bool pageLinks = false;
  };
  struct AutostartSettings {
    std::vector<std::string> args;
  };

  Builder& singleInstance(SingleInstanceSettings s);
  Builder& updater();
  Builder& notification();
  Builder& process();
  Builder& dialog();
  Builder& deepLink();
  Builder& opener(OpenerSettings s);
  Builder& shell();
  Builder& globalShortcut();
  Builder& autostart(AutostartSettings s);

  Builder& invokeHandler(InvokeHandler h);
  Builder& onWindowEvent(WindowEventHandler h);
  Builder& onMenuEvent(MenuEventHandler h);
  Builder& onLoadFailed(LoadFailedHandler h);
  Builder& setup(SetupHook h);

  const std::vector<Plugin>& plugins() const { return plugins_; }
  bool has(Plugin p) const;
  const SingleInstanceSettings& singleInstanceSettings() const { return single_; }
  const OpenerSettings& openerSettings() const { return opener_; }
  const AutostartSettings& autostartSettings() const { return autostart_; }
  const InvokeHandler& invokeHandler() const { return invoke_; }
  const std::vector<WindowEventHandler>& windowEventHandlers() const { return windowEvents_; }
  const std::vector<MenuEventHandler>& menuEventHandlers() const { return menuEvents_; }
  const std::vector<LoadFailedHandler>& loadFailedHandlers() const { return loadFailed_; }
  const SetupHook& setupHook() const { return setup_; }

 private:
  Builder& add(Plugin p);

  std::vector<Plugin> plugins_;
  SingleInstanceSettings single_;
  OpenerSettings opener_;
  AutostartSettings autostart_;
  InvokeHandler invoke_;
  std::vector<WindowEventHandler> windowEvents_;
  std::vector<MenuEventHandler> menuEvents_;
  std::vector<LoadFailedHandler> loadFailed_;
  SetupHook setup_;
};

// The program's process arguments and working folder, as the single-instance plug-in hands them.
InstanceMessage currentInstanceMessage(int argc, char** argv);

}  // namespace desktop::shell
