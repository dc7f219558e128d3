#pragma once

// The program's built-in context turned into what the shell is started with: the windows of the
// configuration, the page origin's answers from the embedded pages, the access check for every
// IPC call, and the shell operations pages may call.

#include <atomic>
#include <memory>

#include "base/error.h"
#include "desktop/src/context/acl.h"
#include "desktop/src/context/shell_context.h"
#include "desktop/src/context/shell_ops.h"
#include "desktop/src/shell/builder.h"

namespace desktop::app {

// The page origin the shell serves the embedded pages under ("vemora-page://localhost").
std::string page_origin();

// Whether the updater's endpoint and trust key may come from the environment: only in the test
// variant, so that nothing outside the shipped program makes it trust another signer.
enum class UpdaterSource { BuiltIn, Environment };

// The context inputs of this start: the web base from the program's settings (web_base_from_env,
// the one the IDE hand-off uses) and the updater settings from `source`. A bad updater setting
// among them is reported on standard error and the built-in settings are used.
context::ContextInputs context_inputs_from_env(const base::Environment& env,
                                               UpdaterSource source = UpdaterSource::BuiltIn);

// The application the shell runs on, set once the shell has made it; calls that come before
// find none and are refused.
struct AppSlot {
  std::atomic<shell::App*> app{nullptr};
};

// What the entry hands the shell, all taken from `ctx` (kept alive by the callables).
struct ProgramShell {
  shell::AppConfig config;
  std::shared_ptr<const context::ShellContext> context;
  std::shared_ptr<const context::AccessCheck> check;
};
base::Result<ProgramShell> program_shell(std::shared_ptr<const context::ShellContext> ctx);

// The shell's answer for a path below the page origin, from the embedded pages.
shell::PageAnswer page_answer(const context::ShellContext& ctx, std::string_view path);

// The access check as the shell consults it: the engine's view of the caller, the refusal text
// unchanged.
shell::AccessCheck shell_access_check(std::shared_ptr<const context::AccessCheck> check);

// Takes the "plugin:" names (which have passed the access check) and runs them on the app in
// `slot`; every other name goes to `inner`.
shell::InvokeHandler with_shell_operations(std::shared_ptr<AppSlot> slot,
                                           std::shared_ptr<const context::ShellContext> ctx,
                                           shell::InvokeHandler inner);

// The shell operations' view of an App.
class AppShellHost : public context::ShellHost {
 public:
  explicit AppShellHost(shell::App& app) : app_(app) {}
  void listen(const context::OpCaller& caller, const std::string& event, uint32_t handler) override;
  void unlisten(const context::OpCaller& caller, const std::string& event,
                uint32_t handler) override;
  void emit(const std::string& event, const base::json::Value& payload) override;
  void emitTo(const std::string& target, const std::string& event,
              const base::json::Value& payload) override;
  std::expected<void, std::string> startDragging(const std::string& windowLabel) override;
  std::expected<void, std::string> openUrl(const std::string& url,
                                           const std::optional<std::string>& with) override;

 private:
  shell::App& app_;
};

}  // namespace desktop::app
