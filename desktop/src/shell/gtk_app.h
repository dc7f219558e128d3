#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "desktop/src/shell/app_base.h"
#include "desktop/src/shell/builder.h"

namespace desktop::shell {

// The scheme and host of the program's page origin: pages load from "vemora-page://localhost/".
inline constexpr std::string_view kPageScheme = "vemora-page";
inline constexpr std::string_view kPageHost = "localhost";

// An App that owns an event loop.
class RunnableApp : public AppBase {
 public:
  using AppBase::AppBase;
  // Makes the configured windows, calls the setup hook once the loop is ready, then runs the loop
  // on the calling thread until `exit`; returns the exit code. A setup error ends the loop with
  // code 1 after printing it.
  virtual int run(RunEventHandler onRunEvent) = 0;
};

struct GtkBuild {
  std::unique_ptr<RunnableApp> app;  // empty when the start was handed to a running instance
  bool handedOff = false;
};

// The GTK 3 / WebKitGTK shell. With the single-instance plug-in, a start while another instance
// runs hands its arguments over and comes back with `handedOff` set, before any display is opened.
// Its folders come from `env`, the program's settings. Must be called on the thread that will run
// the loop.
base::Result<GtkBuild> buildGtkApp(const Builder& builder, AppConfig config,
                                   const base::Environment& env, int argc, char** argv);

// Writes what the program leaves behind before the process ends, then ends it with `code`
// without running static destructors (other threads may still be at work).
[[noreturn]] void endProcess(int code);

}  // namespace desktop::shell
