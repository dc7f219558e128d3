#include "desktop/src/lib/ide_commands.h"

#include <expected>
#include <functional>
#include <map>
#include <string>

#include "desktop/src/browser/browser_views.h"
#include "desktop/src/lib/boot.h"
#include "desktop/src/lib/desks.h"
#include "desktop/src/lib/ide_link.h"
#include "desktop/src/lib/quit.h"

namespace desktop::lib {

namespace {

using shell::Json;

// Reads the named arguments of one call; the first failure is the call's answer.
class Args {
 public:
  explicit Args(const shell::Invoke& call) : call_(call) {}

  std::expected<const Json*, std::string> member(const char* key) const {
    if (call_.isBytes()) {
      return std::unexpected(frame(key, "command " + call_.command() +
                                            " expected a value for key " + key +
                                            " but the IPC call used a bytes payload"));
    }
    const Json& a = call_.args();
    auto it = a.is_object() ? a.find(key) : a.end();
    if (!a.is_object() || it == a.end()) {
      return std::unexpected(
          frame(key, "command " + call_.command() + " missing required key " + key));
    }
    return &*it;
  }

  std::expected<std::string, std::string> text(const char* key) const {
    auto m = member(key);
    if (!m) return std::unexpected(m.error());
    if (!(*m)->is_string()) return std::unexpected(frame(key, mismatch(**m, "a string")));
    return (*m)->get<std::string>();
  }

  std::expected<bool, std::string> boolean(const char* key) const {
    auto m = member(key);
    if (!m) return std::unexpected(m.error());
    if (!(*m)->is_boolean()) return std::unexpected(frame(key, mismatch(**m, "a boolean")));
    return (*m)->get<bool>();
  }

  std::expected<uint32_t, std::string> u32(const char* key) const {
    auto m = member(key);
    if (!m) return std::unexpected(m.error());
    const Json& v = **m;
    if (v.is_number_unsigned()) {
      uint64_t n = v.get<uint64_t>();
      if (n > 0xffffffffu) {
        return std::unexpected(
            frame(key, "invalid value: integer `" + std::to_string(n) + "`, expected u32"));
      }
      return static_cast<uint32_t>(n);
    }
    if (v.is_number_integer()) {
      int64_t n = v.get<int64_t>();
      if (n >= 0 && n <= 0xffffffff) return static_cast<uint32_t>(n);
      return std::unexpected(
          frame(key, "invalid value: integer `" + std::to_string(n) + "`, expected u32"));
    }
    return std::unexpected(frame(key, mismatch(v, "u32")));
  }

  std::expected<browser::Rect, std::string> rect(const char* key) const {
    auto m = member(key);
    if (!m) return std::unexpected(m.error());
    auto r = browser::read_rect(**m);
    if (!r) return std::unexpected(frame(key, r.error()));
    return *r;
  }

 private:
  std::string frame(const char* key, const std::string& reason) const {
    return std::string("invalid args `") + key + "` for command `" + call_.command() +
           "`: " + reason;
  }
  static std::string mismatch(const Json& v, const char* expected) {
    std::string got;
    if (v.is_string()) {
      got = "string " + shell::jsonText(v);
    } else if (v.is_boolean()) {
      got = std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    } else if (v.is_number_float()) {
      got = "floating point `" + shell::jsonText(v) + "`";
    } else if (v.is_number()) {
      got = "integer `" + shell::jsonText(v) + "`";
    } else if (v.is_null()) {
      got = "null";
    } else if (v.is_array()) {
      got = "sequence";
    } else {
      got = "map";
    }
    return "invalid type: " + got + ", expected " + expected;
  }

  const shell::Invoke& call_;
};

void answer(const shell::Invoke& call, const std::expected<void, std::string>& r) {
  if (r) {
    call.resolve(nullptr);
  } else {
    call.reject(r.error());
  }
}

void answer(const shell::Invoke& call, const std::expected<std::string, std::string>& r) {
  if (r) {
    call.resolve(*r);
  } else {
    call.reject(r.error());
  }
}

std::shared_ptr<RunnerState> runnerState(shell::App& app, const shell::Invoke& call) {
  auto s = app.tryState<RunnerState>();
  if (!s) {
    call.reject("state not managed for field `state` on command `" + call.command() +
                "`. You must call `.manage()` before using this command");
  }
  return s;
}

// Reads `id` and then the listed arguments of a browser command, and runs it.
using Command = std::function<void(shell::App&, const shell::Invoke&)>;

template <typename F>
Command viewCommand(F body) {
  return [body](shell::App& app, const shell::Invoke& call) {
    Args a(call);
    auto id = a.u32("id");
    if (!id) return call.reject(id.error());
    answer(call, body(app, *id));
  };
}

template <typename F>
Command viewRectCommand(F body) {
  return [body](shell::App& app, const shell::Invoke& call) {
    Args a(call);
    auto id = a.u32("id");
    if (!id) return call.reject(id.error());
    auto rect = a.rect("rect");
    if (!rect) return call.reject(rect.error());
    answer(call, body(app, *id, *rect));
  };
}

const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"open_vemora",
       [](shell::App& app, const shell::Invoke& call) {
         auto state = runnerState(app, call);
         if (state) answer(call, open_ide(app, *state, std::nullopt));
       }},
      {"open_desk_window",
       [](shell::App& app, const shell::Invoke& call) {
         auto state = runnerState(app, call);
         if (!state) return;
         auto desk = Args(call).text("desk");
         if (!desk) return call.reject(desk.error());
         answer(call, open_desk_window(app, *state, *desk));
       }},
      {"quit_answered",
       [](shell::App& app, const shell::Invoke& call) {
         auto quit = Args(call).boolean("quit");
         if (!quit) return call.reject(quit.error());
         quit_answered(app, *quit);
         call.resolve(nullptr);
       }},
      {"quit_working",
       [](shell::App& app, const shell::Invoke& call) {
         quit_working(app);
         call.resolve(nullptr);
       }},
      {"boot_info",
       [](shell::App& app, const shell::Invoke& call) {
         if (auto state = runnerState(app, call)) call.resolve(boot_info(*state));
       }},
      {"cloud_reachable",
       [](shell::App& app, const shell::Invoke& call) {
         auto state = runnerState(app, call);
         if (state) cloud_reachable(app, *state, [call](bool ok) { call.resolve(ok); });
       }},
      {"pick_folder",
       [](shell::App& app, const shell::Invoke& call) {
         pick_folder(app, [call](std::optional<std::string> path) {
           call.resolve(path ? Json(*path) : Json(nullptr));
         });
       }},
      {"browser_open",
       [](shell::App& app, const shell::Invoke& call) {
         Args a(call);
         auto id = a.u32("id");
         if (!id) return call.reject(id.error());
         auto url = a.text("url");
         if (!url) return call.reject(url.error());
         auto rect = a.rect("rect");
         if (!rect) return call.reject(rect.error());
         answer(call, browser::browser_open(app, *id, *url, *rect));
       }},
      {"browser_navigate",
       [](shell::App& app, const shell::Invoke& call) {
         Args a(call);
         auto id = a.u32("id");
         if (!id) return call.reject(id.error());
         auto url = a.text("url");
         if (!url) return call.reject(url.error());
         answer(call, browser::browser_navigate(app, *id, *url));
       }},
      {"browser_eval",
       [](shell::App& app, const shell::Invoke& call) {
         Args a(call);
         auto id = a.u32("id");
         if (!id) return call.reject(id.error());
         auto script = a.text("script");
         if (!script) return call.reject(script.error());
         answer(call, browser::browser_eval(app, *id, *script));
       }},
      {"browser_show", viewRectCommand(&browser::browser_show)},
      {"browser_rect", viewRectCommand(&browser::browser_rect)},
      {"browser_hide", viewCommand(&browser::browser_hide)},
      {"browser_back", viewCommand(&browser::browser_back)},
      {"browser_forward", viewCommand(&browser::browser_forward)},
      {"browser_reload", viewCommand(&browser::browser_reload)},
      {"browser_close", viewCommand(&browser::browser_close)},
      {"browser_close_all",
       [](shell::App& app, const shell::Invoke& call) {
         browser::browser_close_all(app);
         call.resolve(nullptr);
       }},
  };
  return table;
}

}  // namespace

bool ide_command(shell::App& app, const shell::Invoke& call) {
  const auto& table = commands();
  auto it = table.find(call.command());
  if (it == table.end()) return false;
  it->second(app, call);
  return true;
}

}  // namespace desktop::lib
