#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "desktop/src/shell/json.h"

namespace desktop::shell {

// Who is calling: taken from the engine, never from anything the page sends.
struct CallOrigin {
  std::string windowLabel;   // the window that holds the calling web view
  std::string webviewLabel;  // the calling web view (a window's own view has the window's label)
  std::string url;           // the committed address of the page as the engine reports it
  bool local = false;        // the page was served from the program's page origin
  // Which load of the web view the page is: answers meant for an earlier page are dropped.
  uint64_t document = 0;
  // The call comes from the web view's top-level document, not from a frame inside it; only the
  // shell sets it, from where the message entered.
  bool topFrame = false;
};

// Decides whether a page may make a call, before anything of the call runs. An error refuses the
// call; its message is the page's rejection text ("Command x not allowed by ACL").
using AccessCheck = std::function<base::Status(std::string_view command, const CallOrigin&)>;

// The answer to one page's request under the page origin.
struct PageAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // "Content-Type" among them
  std::string body;
};

// Answers a path below the page origin ("/index.html", "/", "/palette"), still percent-encoded.
// Runs on the main thread.
using PageHandler = std::function<PageAnswer(std::string_view path)>;

class IpcRouter;

// A page-side channel handed over as an argument ("__CHANNEL__:<id>"); messages arrive at the
// page in the order they were sent. Copies share the target; sending after the page went away is
// dropped.
class Channel {
 public:
  Channel() = default;
  uint32_t id() const { return id_; }
  const std::string& webviewLabel() const { return webview_; }
  // Any thread.
  void send(const Json& message) const;
  bool valid() const { return !router_.expired(); }

 private:
  friend class IpcRouter;
  friend class Invoke;
  std::weak_ptr<IpcRouter> router_;
  std::string webview_;
  uint64_t document_ = 0;
  uint32_t id_ = 0;
};

// One IPC call of a page: a command name with named JSON arguments (or raw bytes), answered once
// from any thread. Copies share the call; the first answer wins, later ones are dropped.
class Invoke {
 public:
  using Bytes = std::string;
  using Payload = std::variant<Json, Bytes>;
  using Responder = std::function<void(bool ok, Json value)>;

  Invoke(std::string command, Payload payload, CallOrigin origin, Responder respond,
         std::weak_ptr<IpcRouter> router = {});

  const std::string& command() const { return s_->command; }
  const CallOrigin& origin() const { return s_->origin; }
  const Payload& payload() const { return s_->payload; }
  bool isBytes() const { return std::holds_alternative<Bytes>(s_->payload); }
  // The argument object; an empty object for a bytes payload.
  const Json& args() const;
  const Bytes& bytes() const;

  void resolve(Json value) const;
  void reject(Json error) const;
  bool answered() const { return s_->answered.load(); }

  // Reads a channel argument of the calling page. The error text is the page's answer.
  base::Result<Channel> channel(const Json& value) const;

 private:
  struct State {
    std::string command;
    Payload payload;
    CallOrigin origin;
    Responder respond;
    std::weak_ptr<IpcRouter> router;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> s_;
};

// The program's command dispatcher: true when it took the call (and answers it, now or later),
// false when it does not know the name.
using InvokeHandler = std::function<bool(const Invoke&)>;

// Delivers a message to the script of one web view. Implemented by the platform layer.
class PageSink {
 public:
  virtual ~PageSink() = default;
  // `document` is the page load the message is meant for (CallOrigin::document); a web view that
  // shows another page by now drops it.
  virtual void deliver(const std::string& webviewLabel, uint64_t document, const Json& message) = 0;
};

// The platform-free part of IPC, shared by the GTK shell and the headless one: the message format
// of the page script, the access check, the shell's own operations (events), listeners, channels,
// and the answers. Thread-safe.
class IpcRouter : public std::enable_shared_from_this<IpcRouter> {
 public:
  using ProgramListener = std::function<void(const Json& payload)>;

  IpcRouter(PageSink& sink, AccessCheck check, InvokeHandler handler);

  // One message from a page script (its JSON text); answers go back through the sink.
  void receive(const CallOrigin& origin, std::string_view messageText);
  // A call as the page script would make it; `respond` receives the answer. A `refused` call is
  // answered with that reason once it has been admitted.
  void call(const CallOrigin& origin, std::string command, Invoke::Payload payload,
            Invoke::Responder respond, std::optional<std::string> refused = std::nullopt);

  // Events from the program: to every listener, or to the web view with that label.
  void emit(const std::string& event, const Json& payload);
  void emitTo(const std::string& label, const std::string& event, const Json& payload);
  // Listeners of the program for events that pages emit. Called on the thread that handles IPC.
  uint64_t listen(const std::string& event, ProgramListener fn);
  void unlisten(uint64_t id);

  // Page listeners: the event reaches the page script's callback `handler` while the web view
  // still shows that document.
  void addPageListener(const std::string& webviewLabel, uint64_t document, const std::string& event,
                       uint32_t handler);
  void removePageListener(const std::string& webviewLabel, uint64_t document,
                          const std::string& event, uint32_t handler);

  // A web view went away or loaded a new document: its listeners are gone.
  void forgetWebview(const std::string& webviewLabel);

  void sendChannel(const std::string& webviewLabel, uint64_t document, uint32_t channel,
                   const Json& message);

  // Listener ids that a web view holds for an event (for tests and diagnostics).
  std::vector<uint32_t> pageListeners(const std::string& webviewLabel,
                                      const std::string& event) const;

 private:
  bool builtin(const Invoke& call);
  void deliverEvent(const std::string& event, const Json& payload,
                    const std::optional<std::string>& target);

  PageSink& sink_;
  AccessCheck check_;
  InvokeHandler handler_;

  mutable std::mutex mu_;
  struct PageListener {
    uint64_t document;
    std::string event;
    uint32_t handler;
  };
  // web view label -> listeners of its pages
  std::map<std::string, std::vector<PageListener>> pageListeners_;
  std::map<uint64_t, std::pair<std::string, ProgramListener>> programListeners_;
  uint64_t nextListener_ = 1;
};

// "Command {name} not found": the dispatcher does not know the name.
std::string commandNotFound(std::string_view command);

}  // namespace desktop::shell
