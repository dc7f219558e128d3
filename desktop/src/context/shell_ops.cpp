#include "desktop/src/context/shell_ops.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"

namespace desktop::context {

namespace {

using Json = base::json::Value;
using Answer = std::expected<Json, std::string>;

std::string argError(std::string_view op, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, op, reason);
}

std::string missing(std::string_view op, std::string_view key) {
  return argError(op, key, fmt::format("command {} missing required key {}", op, key));
}

const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<uint32_t> readU32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= UINT32_MAX) return static_cast<uint32_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n >= 0 && n <= static_cast<int64_t>(UINT32_MAX)) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

bool validEventName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return base::isAlnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::expected<std::string, std::string> eventArg(std::string_view op, const Json& args) {
  const Json* e = member(args, "event");
  if (e == nullptr || !e->is_string()) return std::unexpected(missing(op, "event"));
  std::string name = e->get<std::string>();
  if (!validEventName(name)) {
    return std::unexpected(
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  return name;
}

std::expected<uint32_t, std::string> idArg(std::string_view op, const Json& args,
                                           std::string_view key) {
  const Json* v = member(args, key);
  if (v == nullptr) return std::unexpected(missing(op, key));
  auto id = readU32(*v);
  if (!id)
    return std::unexpected(argError(op, key, "expected a whole number from 0 to 4294967295"));
  return *id;
}

Json payloadArg(const Json& args) {
  const Json* p = member(args, "payload");
  return p == nullptr ? Json(nullptr) : *p;
}

Answer listen(const Json& args, const OpCaller& caller, ShellHost& host) {
  auto event = eventArg("listen", args);
  if (!event) return std::unexpected(event.error());
  auto handler = idArg("listen", args, "handler");
  if (!handler) return std::unexpected(handler.error());
  host.listen(caller, *event, *handler);
  return Json(*handler);
}

Answer unlisten(const Json& args, const OpCaller& caller, ShellHost& host) {
  auto event = eventArg("unlisten", args);
  if (!event) return std::unexpected(event.error());
  auto id = idArg("unlisten", args, "eventId");
  if (!id) return std::unexpected(id.error());
  host.unlisten(caller, *event, *id);
  return Json(nullptr);
}

Answer emit(const Json& args, ShellHost& host) {
  auto event = eventArg("emit", args);
  if (!event) return std::unexpected(event.error());
  host.emit(*event, payloadArg(args));
  return Json(nullptr);
}

Answer emitTo(const Json& args, ShellHost& host) {
  auto event = eventArg("emit_to", args);
  if (!event) return std::unexpected(event.error());
  const Json* t = member(args, "target");
  std::string target;
  if (t != nullptr && t->is_string()) {
    target = t->get<std::string>();
  } else if (const Json* label = t != nullptr ? member(*t, "label") : nullptr;
             label != nullptr && label->is_string()) {
    target = label->get<std::string>();
  } else {
    return std::unexpected(t == nullptr ? missing("emit_to", "target")
                                        : argError("emit_to", "target", "expected a label"));
  }
  host.emitTo(target, *event, payloadArg(args));
  return Json(nullptr);
}

Answer startDragging(const Json& args, const OpCaller& caller, ShellHost& host) {
  // A page moves the window it lives in, never another one.
  if (const Json* label = member(args, "label"); label != nullptr && !label->is_null()) {
    if (!label->is_string())
      return std::unexpected(argError("start_dragging", "label", "expected a string"));
    if (label->get<std::string>() != caller.windowLabel) {
      return std::unexpected(std::string("A page may only drag its own window"));
    }
  }
  auto done = host.startDragging(caller.windowLabel);
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}

// An entry of an address scope admits an address when its "url" glob matches the whole of it.
bool scopeMatches(const std::vector<Json>& entries, std::string_view url) {
  return std::any_of(entries.begin(), entries.end(), [&](const Json& e) {
    const Json* pattern = member(e, "url");
    if (pattern == nullptr || !pattern->is_string()) return false;
    auto g = LabelGlob::compile(pattern->get<std::string>());
    return g && g->matches(url);
  });
}

Answer openUrl(const Json& args, ShellHost& host, const ResolvedTable& table,
               std::string_view command) {
  const Json* u = member(args, "url");
  if (u == nullptr || !u->is_string()) return std::unexpected(missing("open_url", "url"));
  std::string url = u->get<std::string>();
  std::optional<std::string> with;
  if (const Json* w = member(args, "with"); w != nullptr && !w->is_null()) {
    if (!w->is_string()) return std::unexpected(argError("open_url", "with", "expected a string"));
    with = w->get<std::string>();
  }
  ScopeSet scope = scope_of(table, command);
  if (!scopeMatches(scope.allow, url) || scopeMatches(scope.deny, url)) {
    std::string text = "Not allowed to open url " + url;
    if (with) text += " with " + *with;
    return std::unexpected(std::move(text));
  }
  auto done = host.openUrl(url, with);
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}

}  // namespace

bool is_shell_operation(std::string_view command) { return command.starts_with("plugin:"); }

std::string unsupported_operation(std::string_view command) {
  return fmt::format("{} is not supported by this program", command);
}

Answer run_shell_operation(std::string_view command, const Json& args, const OpCaller& caller,
                           ShellHost& host, const ResolvedTable& table) {
  if (command == "plugin:event|listen") return listen(args, caller, host);
  if (command == "plugin:event|unlisten") return unlisten(args, caller, host);
  if (command == "plugin:event|emit") return emit(args, host);
  if (command == "plugin:event|emit_to") return emitTo(args, host);
  if (command == "plugin:window|start_dragging") return startDragging(args, caller, host);
  if (command == "plugin:opener|open_url") return openUrl(args, host, table, command);
  return std::unexpected(unsupported_operation(command));
}

}  // namespace desktop::context
