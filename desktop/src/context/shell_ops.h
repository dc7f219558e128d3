#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop/src/context/capabilities.h"

namespace desktop::context {

// The web view a shell operation was called from, as the shell knows it.
struct OpCaller {
  std::string windowLabel;
  std::string webviewLabel;
  uint64_t document = 0;  // which load of the web view: listeners belong to one page
};

// What the shell lends the operations pages may call. Implemented by the shell's wiring; every
// method runs on the thread that handles IPC.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Page listeners of the calling document; `handler` is the page's callback id.
  virtual void listen(const OpCaller& caller, const std::string& event, uint32_t handler) = 0;
  virtual void unlisten(const OpCaller& caller, const std::string& event, uint32_t handler) = 0;
  virtual void emit(const std::string& event, const base::json::Value& payload) = 0;
  virtual void emitTo(const std::string& target, const std::string& event,
                      const base::json::Value& payload) = 0;
  // Starts moving the window with the pointer; the error text reaches the page.
  virtual std::expected<void, std::string> startDragging(const std::string& windowLabel) = 0;
  // Reached only for an address the opener's scope admits.
  virtual std::expected<void, std::string> openUrl(const std::string& url,
                                                   const std::optional<std::string>& with) = 0;
};

// A name of the shell's operations ("plugin:<module>|<op>") rather than an own command.
bool is_shell_operation(std::string_view command);

// "{name} is not supported by this program": an admitted operation the program does not carry.
std::string unsupported_operation(std::string_view command);

// Runs a shell operation that the access check admitted; the value is the call's answer, the
// error its rejection text. `args` is the call's argument object (an empty object for a bytes
// payload).
std::expected<base::json::Value, std::string> run_shell_operation(std::string_view command,
                                                                  const base::json::Value& args,
                                                                  const OpCaller& caller,
                                                                  ShellHost& host,
                                                                  const ResolvedTable& table);

}  // namespace desktop::context
