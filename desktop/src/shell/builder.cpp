#include "desktop/src/shell/builder.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace desktop::shell {

const char* pluginName(Plugin p) {
  switch (p) {
    case Plugin::SingleInstance:
      return "single-instance";
    case Plugin::Updater:
      return "updater";
    case Plugin::Notification:
      return "notification";
    case Plugin::Process:
      return "process";
    case Plugin::Dialog:
      return "dialog";
    case Plugin::DeepLink:
      return "deep-link";
    case Plugin::Opener:
      return "opener";
    case Plugin::Shell:
      return "shell";
    case Plugin::GlobalShortcut:
      return "global-shortcut";
    case Plugin::Autostart:
      return "autostart";
  }
  return "?";
}

Builder& Builder::add(Plugin p) {
  // A plug-in registers once; a repeat keeps its first place.
  if (!has(p)) plugins_.push_back(p);
  return *this;
}

bool Builder::has(Plugin p) const {
  return std::find(plugins_.begin(), plugins_.end(), p) != plugins_.end();
}

Builder& Builder::singleInstance(SingleInstanceSettings s) {
  single_ = std::move(s);
  return add(Plugin::SingleInstance);
}
Builder& Builder::updater() { return add(Plugin::Updater); }
Builder& Builder::notification() { return add(Plugin::Notification); }
Builder& Builder::process() { return add(Plugin::Process); }
Builder& Builder::dialog() { return add(Plugin::Dialog); }
Builder& Builder::deepLink() { return add(Plugin::DeepLink); }
Builder& Builder::opener(OpenerSettings s) {
  opener_ = s;
  return add(Plugin::Opener);
}
Builder& Builder::shell() { return add(Plugin::Shell); }
Builder& Builder::globalShortcut() { return add(Plugin::GlobalShortcut); }
Builder& Builder::autostart(AutostartSettings s) {
  autostart_ = std::move(s);
  return add(Plugin::Autostart);
}

Builder& Builder::invokeHandler(InvokeHandler h) {
  invoke_ = std::move(h);
  return *this;
}
Builder& Builder::onWindowEvent(WindowEventHandler h) {
  windowEvents_.push_back(std::move(h));
  return *this;
}
Builder& Builder::onMenuEvent(MenuEventHandler h) {
  menuEvents_.push_back(std::move(h));
  return *this;
}
Builder& Builder::onLoadFailed(LoadFailedHandler h) {
  loadFailed_.push_back(std::move(h));
  return *this;
}
Builder& Builder::setup(SetupHook h) {
  setup_ = std::move(h);
  return *this;
}

InstanceMessage currentInstanceMessage(int argc, char** argv) {
  InstanceMessage m;
  for (int i = 0; i < argc; ++i) m.args.emplace_back(argv[i]);
  std::error_code ec;
  m.cwd = std::filesystem::current_path(ec).string();
  return m;
}

}  // namespace desktop::shell
