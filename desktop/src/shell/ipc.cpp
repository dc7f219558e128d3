#include "desktop/src/shell/ipc.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>

#include "base/base64.h"
#include "base/strings.h"

namespace desktop::shell {

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// Event names stay within a small alphabet so that they can never be read as anything else.
bool validEventName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return base::isAlnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::optional<uint32_t> readU32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= UINT32_MAX) return static_cast<uint32_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n >= 0 && n <= UINT32_MAX) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

std::string argError(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace

std::string commandNotFound(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

void Channel::send(const Json& message) const {
  if (auto r = router_.lock()) r->sendChannel(webview_, document_, id_, message);
}

Invoke::Invoke(std::string command, Payload payload, CallOrigin origin, Responder respond,
               std::weak_ptr<IpcRouter> router)
    : s_(std::make_shared<State>()) {
  s_->command = std::move(command);
  s_->payload = std::move(payload);
  s_->origin = std::move(origin);
  s_->respond = std::move(respond);
  s_->router = std::move(router);
}

const Json& Invoke::args() const {
  static const Json kEmpty = Json::object();
  if (const auto* j = std::get_if<Json>(&s_->payload)) return *j;
  return kEmpty;
}

const Invoke::Bytes& Invoke::bytes() const {
  static const Bytes kEmpty;
  if (const auto* b = std::get_if<Bytes>(&s_->payload)) return *b;
  return kEmpty;
}

void Invoke::resolve(Json value) const {
  if (s_->answered.exchange(true)) return;
  if (s_->respond) s_->respond(true, std::move(value));
}

void Invoke::reject(Json error) const {
  if (s_->answered.exchange(true)) return;
  if (s_->respond) s_->respond(false, std::move(error));
}

base::Result<Channel> Invoke::channel(const Json& value) const {
  std::string text = value.is_string() ? value.get<std::string>() : jsonText(value);
  auto bad = [&] {
    return base::fail(base::errorf(
        "invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", text));
  };
  if (!value.is_string() || !text.starts_with(kChannelPrefix)) return bad();
  std::string_view digits = std::string_view(text).substr(kChannelPrefix.size());
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return bad();
  Channel ch;
  ch.router_ = s_->router;
  ch.webview_ = s_->origin.webviewLabel;
  ch.document_ = s_->origin.document;
  ch.id_ = id;
  return ch;
}

IpcRouter::IpcRouter(PageSink& sink, AccessCheck check, InvokeHandler handler)
    : sink_(sink), check_(std::move(check)), handler_(std::move(handler)) {}

void IpcRouter::receive(const CallOrigin& origin, std::string_view messageText) {
  Json m;
  std::optional<std::string> refused;
  if (auto parsed = parseJson(messageText)) {
    m = std::move(*parsed);
  } else if (parsed.error().is(kDuplicateMember)) {
    // Our page script never sends one, yet the call still gets its answer.
    refused = parsed.error().message();
    m = Json::parse(messageText.begin(), messageText.end(), nullptr, false);
  }
  if (!m.is_object()) return;  // not from our page script: nothing to answer
  if (m.value("kind", "") != "invoke") return;
  auto idIt = m.find("id");
  auto cmdIt = m.find("cmd");
  if (idIt == m.end() || cmdIt == m.end() || !cmdIt->is_string()) return;
  auto id = readU32(*idIt);
  if (!id) return;

  Invoke::Payload payload = Json::object();
  if (auto b = m.find("bytes"); b != m.end()) {
    if (!b->is_string()) return;
    // The page script writes canonical text; the unused bits were never looked at here.
    auto raw = base::base64Decode(b->get<std::string>(), {.allowTrailingBits = true});
    if (!raw) return;
    payload = std::move(*raw);
  } else if (auto a = m.find("args"); a != m.end()) {
    payload = *a;
  }

  std::string webview = origin.webviewLabel;
  uint64_t document = origin.document;
  uint32_t callId = *id;
  std::weak_ptr<IpcRouter> self = weak_from_this();
  call(
      origin, cmdIt->get<std::string>(), std::move(payload),
      [self, webview, document, callId](bool ok, Json value) {
        auto r = self.lock();
        if (!r) return;
        Json answer = {{"kind", "answer"}, {"id", callId}, {"ok", ok}};
        answer[ok ? "value" : "error"] = std::move(value);
        r->sink_.deliver(webview, document, answer);
      },
      std::move(refused));
}

void IpcRouter::call(const CallOrigin& origin, std::string command, Invoke::Payload payload,
                     Invoke::Responder respond, std::optional<std::string> refused) {
  Invoke inv(std::move(command), std::move(payload), origin, std::move(respond), weak_from_this());
  if (check_) {
    if (auto ok = check_(inv.command(), origin); !ok) {
      inv.reject(ok.error().message());
      return;
    }
  }
  if (refused) {
    inv.reject(fmt::format("invalid args for command `{}`: {}", inv.command(), *refused));
    return;
  }
  try {
    // The program's dispatcher sees every admitted call first; the shell's own event operations
    // answer what it leaves.
    if (handler_ && handler_(inv)) return;
    if (builtin(inv)) return;
  } catch (const std::exception& e) {
    // A command that throws is a programming error; the page still gets an answer.
    std::fprintf(stderr, "shell: command %s threw: %s\n", inv.command().c_str(), e.what());
    inv.reject(fmt::format("Command {} failed", inv.command()));
    return;
  }
  if (!inv.answered()) inv.reject(commandNotFound(inv.command()));
}

bool IpcRouter::builtin(const Invoke& call) {
  const std::string& cmd = call.command();
  if (!cmd.starts_with("plugin:event|")) return false;
  std::string op = cmd.substr(std::string_view("plugin:event|").size());
  const Json& args = call.args();

  auto eventArg = [&](std::string& out) -> bool {
    auto it = args.find("event");
    if (it == args.end() || !it->is_string()) {
      call.reject(argError(op, "event", fmt::format("command {} missing required key event", op)));
      return false;
    }
    out = it->get<std::string>();
    if (!validEventName(out)) {
      call.reject("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
      return false;
    }
    return true;
  };

  std::string event;
  if (op == "listen") {
    if (!eventArg(event)) return true;
    auto h = args.find("handler");
    std::optional<uint32_t> handler = h == args.end() ? std::nullopt : readU32(*h);
    if (!handler) {
      call.reject(argError(op, "handler", "expected a callback id"));
      return true;
    }
    addPageListener(call.origin().webviewLabel, call.origin().document, event, *handler);
    call.resolve(*handler);
    return true;
  }
  if (op == "unlisten") {
    if (!eventArg(event)) return true;
    auto h = args.find("eventId");
    std::optional<uint32_t> handler = h == args.end() ? std::nullopt : readU32(*h);
    if (!handler) {
      call.reject(argError(op, "eventId", "expected a listener id"));
      return true;
    }
    removePageListener(call.origin().webviewLabel, call.origin().document, event, *handler);
    call.resolve(nullptr);
    return true;
  }
  if (op == "emit" || op == "emit_to") {
    if (!eventArg(event)) return true;
    std::optional<std::string> target;
    if (op == "emit_to") {
      auto t = args.find("target");
      if (t != args.end() && t->is_string()) {
        target = t->get<std::string>();
      } else if (t != args.end() && t->is_object() && t->contains("label") &&
                 (*t)["label"].is_string()) {
        target = (*t)["label"].get<std::string>();
      } else {
        call.reject(argError(op, "target", "expected a label"));
        return true;
      }
    }
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    deliverEvent(event, payload, target);
    call.resolve(nullptr);
    return true;
  }
  return false;
}

void IpcRouter::emit(const std::string& event, const Json& payload) {
  deliverEvent(event, payload, std::nullopt);
}

void IpcRouter::emitTo(const std::string& label, const std::string& event, const Json& payload) {
  deliverEvent(event, payload, label);
}

void IpcRouter::deliverEvent(const std::string& event, const Json& payload,
                             const std::optional<std::string>& target) {
  std::vector<std::pair<std::string, PageListener>> pages;
  std::vector<ProgramListener> program;
  {
    std::lock_guard lock(mu_);
    for (const auto& [webview, list] : pageListeners_) {
      if (target && webview != *target) continue;
      for (const auto& l : list) {
        if (l.event == event) pages.emplace_back(webview, l);
      }
    }
    if (!target) {
      for (const auto& [id, entry] : programListeners_) {
        if (entry.first == event) program.push_back(entry.second);
      }
    }
  }
  for (const auto& [webview, l] : pages) {
    Json msg = {{"kind", "event"},
                {"handler", l.handler},
                {"event", {{"event", event}, {"id", l.handler}, {"payload", payload}}}};
    sink_.deliver(webview, l.document, msg);
  }
  for (const auto& fn : program) {
    try {
      fn(payload);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: listener of %s threw: %s\n", event.c_str(), e.what());
    }
  }
}

uint64_t IpcRouter::listen(const std::string& event, ProgramListener fn) {
  std::lock_guard lock(mu_);
  uint64_t id = nextListener_++;
  programListeners_.emplace(id, std::make_pair(event, std::move(fn)));
  return id;
}

void IpcRouter::unlisten(uint64_t id) {
  std::lock_guard lock(mu_);
  programListeners_.erase(id);
}

void IpcRouter::addPageListener(const std::string& webviewLabel, uint64_t document,
                                const std::string& event, uint32_t handler) {
  std::lock_guard lock(mu_);
  auto& list = pageListeners_[webviewLabel];
  // Listeners of pages the web view no longer shows can never be reached again.
  std::erase_if(list, [document](const PageListener& l) { return l.document != document; });
  bool known = std::any_of(list.begin(), list.end(), [&](const PageListener& l) {
    return l.event == event && l.handler == handler;
  });
  if (!known) list.push_back({document, event, handler});
}

void IpcRouter::removePageListener(const std::string& webviewLabel, uint64_t document,
                                   const std::string& event, uint32_t handler) {
  std::lock_guard lock(mu_);
  auto wv = pageListeners_.find(webviewLabel);
  if (wv == pageListeners_.end()) return;
  std::erase_if(wv->second, [&](const PageListener& l) {
    return l.document == document && l.event == event && l.handler == handler;
  });
}

void IpcRouter::forgetWebview(const std::string& webviewLabel) {
  std::lock_guard lock(mu_);
  pageListeners_.erase(webviewLabel);
}

void IpcRouter::sendChannel(const std::string& webviewLabel, uint64_t document, uint32_t channel,
                            const Json& message) {
  sink_.deliver(webviewLabel, document,
                Json{{"kind", "channel"}, {"id", channel}, {"message", message}});
}

std::vector<uint32_t> IpcRouter::pageListeners(const std::string& webviewLabel,
                                               const std::string& event) const {
  std::lock_guard lock(mu_);
  std::vector<uint32_t> out;
  auto wv = pageListeners_.find(webviewLabel);
  if (wv == pageListeners_.end()) return out;
  for (const auto& l : wv->second) {
    if (l.event == event) out.push_back(l.handler);
  }
  return out;
}

}  // namespace desktop::shell
