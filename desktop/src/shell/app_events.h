#pragma once

#include <cstdint>
#include <string>

#include "desktop/src/shell/ipc.h"
#include "desktop/src/shell/json.h"

namespace desktop::shell {

// The events between the program and its pages (the IPC event bus): for what talks to pages or
// hears from them without touching their windows. Any thread, no main-thread work.
class Events {
 public:
  using EventListener = IpcRouter::ProgramListener;

  virtual ~Events() = default;

  virtual void emit(const std::string& event, const Json& payload) = 0;
  virtual void emitTo(const std::string& label, const std::string& event, const Json& payload) = 0;
  virtual uint64_t listen(const std::string& event, EventListener fn) = 0;
  virtual void unlisten(uint64_t id) = 0;
  // A page's own listener (its script's callback id) for the document the web view shows.
  virtual void listenPage(const std::string& webviewLabel, uint64_t document,
                          const std::string& event, uint32_t handler) = 0;
  virtual void unlistenPage(const std::string& webviewLabel, uint64_t document,
                            const std::string& event, uint32_t handler) = 0;
};

}  // namespace desktop::shell
