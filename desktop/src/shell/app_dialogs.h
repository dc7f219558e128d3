#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/src/shell/app_main_thread.h"
#include "desktop/src/shell/types.h"

namespace desktop::shell {

// What the program shows or hands over outside its own pages: dialogs, notifications, the
// clipboard and the system's default programs. For what tells the person something or asks.
class Dialogs : public virtual MainThread {
 public:
  // The callback runs on the main thread.
  virtual void showMessage(const MessageDialog& d, std::function<void()> done = {}) = 0;
  virtual void confirm(const ConfirmDialog& d, std::function<void(bool)> done) = 0;
  virtual void pickFolder(const FolderDialog& d,
                          std::function<void(std::optional<std::string>)> done) = 0;
  // Waits for the answer; never on the main thread (it would wait for itself).
  base::Result<std::optional<std::string>> pickFolderBlocking(const FolderDialog& d);
  base::Result<bool> confirmBlocking(const ConfirmDialog& d);

  virtual base::Status notify(const Notification& n) = 0;
  virtual base::Status setClipboardText(std::string_view text) = 0;
  virtual base::Result<std::string> clipboardText() const = 0;
  // In the system's default program.
  virtual base::Status openUrl(std::string_view url) = 0;
  virtual base::Status openPath(const std::filesystem::path& path) = 0;
  virtual base::Status revealPath(const std::filesystem::path& path) = 0;
};

}  // namespace desktop::shell
