#pragma once

#include <fmt/format.h>

#include <any>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "base/timefmt.h"

namespace fernhold {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// An attribute value in its written form: texts as they are, integers in decimal, booleans as
// true/false, durations as "1m30s", errors as their text. The conversions are implicit so that
// attributes read as {{"addr", addr}, {"n", 3}}.
class Value {
 public:
  Value(std::string_view s) : text_(s) {}
  Value(const char* s) : text_(s) {}
  Value(const std::string& s) : text_(s) {}
  Value(bool b) : text_(b ? "true" : "false") {}
  template <std::integral T>
  Value(T n) : text_(fmt::format("{}", n)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : text_(durationText(std::chrono::duration_cast<base::Duration>(d))) {}
  Value(const base::Error& e) : text_(e.message()) {}

  const std::string& text() const { return text_; }

 private:
  static std::string durationText(base::Duration d);
  std::string text_;
};

struct Attr {
  Attr(std::string_view k, Value v) : key(k), value(v.text()) {}
  std::string key;
  std::string value;
};

using Attrs = std::initializer_list<Attr>;

struct LoggerOptions {
  Level minLevel = Level::kInfo;
  // The clock of the `time` field; the system clock when empty.
  std::function<base::SysTime()> now;
};

// A structured text log: one line per record, "time=... level=... msg=..." and the attributes
// as key=value, a value quoted when it is empty or holds white space, "=", a double quote or a
// non-printing character. Copies share the destination; records may come from any thread and
// each is written as one whole line.
//
//   log.info("listening", {{"addr", addr}});
//   log.error("fatal", {{"err", err}});
class Logger {
 public:
  // Discards every record.
  Logger() = default;
  // Writes to what `fd` names now; the logger keeps its own descriptor, so a later change of
  // `fd` (a dup2 over it) does not move the log.
  explicit Logger(int fd, LoggerOptions opts = {});

  // A logger that adds `attrs` to every record, after those this one adds.
  Logger with(Attrs attrs) const;

  // From the first record the destination refuses because nobody reads it any more (a pipe whose
  // reader is gone), writes that record and every later one to what `fd` names now. Copies share
  // the switch.
  void continueWhenUnread(int fd) const;

  bool enabled(Level level) const;
  void log(Level level, std::string_view msg, Attrs attrs = {}) const;
  void debug(std::string_view msg, Attrs attrs = {}) const { log(Level::kDebug, msg, attrs); }
  void info(std::string_view msg, Attrs attrs = {}) const { log(Level::kInfo, msg, attrs); }
  void warn(std::string_view msg, Attrs attrs = {}) const { log(Level::kWarn, msg, attrs); }
  void error(std::string_view msg, Attrs attrs = {}) const { log(Level::kError, msg, attrs); }

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::string preset_;  // " k=v k=v" of the attributes added by with()
};

// A plain line logger over a structured log: each line becomes one INFO record whose message is
// the line without its trailing line end.
class LineLogger {
 public:
  LineLogger() = default;
  explicit LineLogger(Logger log) : log_(std::move(log)) {}

  void print(std::string_view line) const;
  template <typename... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  Logger log_;
};

// Written as a record's own value; a quoted form when the text needs it.
std::string formatValue(std::string_view text);

class Service;
using Option = std::function<void(Service&)>;
using ShutdownHook = std::function<base::Status(const base::Context&)>;
using Provider = std::function<base::Result<std::any>(Service&)>;

// A named service: its structured log, settings from the environment, the fatal end and the
// shutdown hooks. One lives for the whole process.
class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string Name;
  Logger Log;

  // Settings (config.cpp). A set but empty variable counts as unset; values are not trimmed.
  // A malformed number or duration writes its ERROR record and ends the process with status 1.
  std::string Env(std::string_view key, std::string_view def) const;
  int64_t EnvInt(std::string_view key, int64_t def) const;
  // EnvInt on a value the caller read itself, for settings that come from another lookup.
  int64_t EnvIntValue(std::string_view key, std::string_view value, int64_t def) const;
  base::Duration EnvDuration(std::string_view key, base::Duration def) const;

  // Writes ERROR "fatal" with the error's text and ends the process at once with status 1.
  [[noreturn]] void Fatal(const base::Error& err) const;
  // Does nothing for a success.
  void Fatal(const base::Status& status) const;

  // Registers a hook run at the end of serving; hooks run from the last registered to the first.
  void OnShutdown(ShutdownHook hook);

  // Serves HTTP on an already bound listener until the context ends, an interrupt or
  // termination signal arrives, or serving fails. An orderly stop gives active requests up to
  // 10 s, then runs the shutdown hooks and returns their result; a serving failure is returned
  // at once, without the hooks.
  // `quick` picks the requests served where they were read (base::http::ServerOptions::quick).
  base::Status RunListener(
      const base::Context& ctx, base::http::Listener listener, base::http::Handler handler,
      std::function<bool(std::string_view method, std::string_view target)> quick = {});

 private:
  friend std::unique_ptr<Service> New(std::string name, std::vector<Option> options);
  friend struct ServiceTestAccess;
  Service() = default;

  // Runs the hooks from the last registered to the first within one shared 10 s budget; logs
  // each failure and returns that of the latest registered failing hook.
  base::Status runShutdownHooks();

  std::string defaultPort_;
  std::mutex mu_;  // guards providers_, built_ and shutdown_
  std::map<std::string, Provider> providers_;
  std::map<std::string, std::any> built_;
  std::vector<ShutdownHook> shutdown_;
};

// Makes the service: a text log on the standard error the process has now, every record carrying
// service=<name>; then applies the options in order.
std::unique_ptr<Service> New(std::string name, std::vector<Option> options = {});

// Ends the process with `status` at once: stdio buffers are flushed, but no atexit handler, static
// destructor or caller's clean-up runs, since other threads may still be using them.
[[noreturn]] void exitNow(int status);

}  // namespace fernhold
