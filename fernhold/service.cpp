#include "fernhold/service.h"

#include <fcntl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/duration.h"
#include "base/fd.h"

namespace fernhold {

std::string Value::durationText(base::Duration d) { return base::formatDuration(d); }

namespace {

// Printing code points are letters, marks, numbers, punctuation and symbols.
bool printingRune(utf8proc_int32_t cp) {
  auto cat = utf8proc_category(cp);
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7f) return true;
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Invalid UTF-8, spaces, controls, formats; a literal U+FFFD too, so that a reader cannot
    // take a bare one for a byte that was lost.
    if (n <= 0 || cp == 0xFFFD || !printingRune(cp)) return true;
    i += static_cast<size_t>(n);
  }
  return false;
}

std::string_view levelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

void appendAttr(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  out += formatValue(key);
  out += '=';
  out += formatValue(value);
}

}  // namespace

std::string formatValue(std::string_view text) {
  return needsQuoting(text) ? base::quote(text) : std::string(text);
}

struct Logger::Sink {
  base::UniqueFd fd;
  LoggerOptions opts;
  std::mutex mu;
  base::UniqueFd unread;  // guarded by mu; taken over by fd once fd's reader is gone

  // One write per record so that lines from many threads never interleave; short writes (a
  // full pipe) are continued under the same lock.
  void write(const std::string& line) {
    std::lock_guard lk(mu);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(fd.get(), line.data() + off, line.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EPIPE && unread.valid()) {
          fd = std::move(unread);
          off = 0;  // the whole line, since a reader that left mid-line kept only a part
          continue;
        }
        return;  // a log that cannot be written is dropped; nothing better can report it
      }
      off += static_cast<size_t>(n);
    }
  }
};

Logger::Logger(int fd, LoggerOptions opts) : sink_(std::make_shared<Sink>()) {
  sink_->fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  sink_->opts = std::move(opts);
}

Logger Logger::with(Attrs attrs) const {
  Logger l = *this;
  for (const Attr& a : attrs) appendAttr(l.preset_, a.key, a.value);
  return l;
}

void Logger::continueWhenUnread(int fd) const {
  if (!sink_) return;
  base::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  std::lock_guard lk(sink_->mu);
  sink_->unread = std::move(copy);
}

bool Logger::enabled(Level level) const {
  return sink_ && sink_->fd.valid() && level >= sink_->opts.minLevel;
}

void Logger::log(Level level, std::string_view msg, Attrs attrs) const {
  if (!enabled(level)) return;
  base::SysTime now = sink_->opts.now ? sink_->opts.now() : std::chrono::system_clock::now();
  std::string line = "time=";
  line += base::formatRFC3339Milli(now);
  line += " level=";
  line += levelText(level);
  line += " msg=";
  line += formatValue(msg);
  line += preset_;
  for (const Attr& a : attrs) appendAttr(line, a.key, a.value);
  line += '\n';
  sink_->write(line);
}

void LineLogger::print(std::string_view line) const {
  if (line.ends_with('\n')) line.remove_suffix(1);
  log_.info(line);
}

std::unique_ptr<Service> New(std::string name, std::vector<Option> options) {
  std::unique_ptr<Service> s(new Service());
  s->Name = std::move(name);
  s->Log = Logger(STDERR_FILENO).with({{"service", s->Name}});
  s->defaultPort_ = "8080";
  for (auto& opt : options) opt(*s);
  return s;
}

void exitNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

void Service::Fatal(const base::Error& err) const {
  Log.error("fatal", {{"err", err}});
  exitNow(1);
}

void Service::Fatal(const base::Status& status) const {
  if (!status) Fatal(status.error());
}

void Service::OnShutdown(ShutdownHook hook) {
  std::lock_guard lk(mu_);
  shutdown_.push_back(std::move(hook));
}

base::Status Service::runShutdownHooks() {
  std::vector<ShutdownHook> hooks;
  {
    std::lock_guard lk(mu_);
    hooks = shutdown_;
  }
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::seconds(10));
  std::optional<base::Error> first;
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    base::Status st = (*it)(ctx);
    if (!st) {
      Log.error("shutdown hook", {{"err", st.error()}});
      if (!first) first = st.error();
    }
  }
  cancel();
  if (first) return base::fail(std::move(*first));
  return {};
}

// RunListener joins here with the HTTP layer.

}  // namespace fernhold
