#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/src/shell/app_main_thread.h"
#include "desktop/src/shell/types.h"

namespace desktop::shell {

// Web views by label, a window's own one or a child view: for what loads, places and scripts
// pages (the in-app browser, the page a window shows) without handling the windows themselves.
class Webviews : public virtual MainThread {
 public:
  virtual base::Status createChildWebview(std::string_view windowLabel,
                                          const ChildWebviewSpec& spec) = 0;
  virtual bool hasWebview(std::string_view label) const = 0;
  virtual base::Status setWebviewBounds(std::string_view label, Rect r) = 0;
  virtual base::Status showWebview(std::string_view label) = 0;
  virtual base::Status hideWebview(std::string_view label) = 0;
  virtual base::Status closeWebview(std::string_view label) = 0;
  virtual base::Status navigate(std::string_view label, const Page& page) = 0;
  virtual base::Result<std::string> webviewUrl(std::string_view label) const = 0;
  // Runs a script in the page; its value is not returned.
  virtual base::Status evalScript(std::string_view label, std::string_view script) = 0;
  // Whether the page the web view shows now may call `command`, as the access check judges a
  // call of its top frame: false while it shows no page, or when its last load failed.
  virtual bool pageMayCall(std::string_view label, std::string_view command) const = 0;
  // The page address that a local path has under the program's page origin.
  virtual std::string localUrl(std::string_view path) const = 0;
};

}  // namespace desktop::shell
