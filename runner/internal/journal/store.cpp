#include "runner/internal/journal/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/fd.h"
#include "base/fs.h"
#include "base/strings.h"

namespace runner::journal {

base::Status Store::Append(const Event& e) {
  if (auto ok = e.Validate(); !ok) return ok;
  std::string line = encodeLine(e);
  // A line the readers would skip could never be read back.
  if (line.size() > kMaxLine) {
    return base::fail(base::Error::wrapping(
        "event is longer than the journal's 2 MiB line: " + std::string(ErrInvalidEvent.text()),
        base::Error(ErrInvalidEvent)));
  }
  line.push_back('\n');

  std::lock_guard lk(mu_);
  base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::sysError("open " + path_, errno));
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("write " + path_, errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return base::fail(base::sysError("sync " + path_, errno));
  return {};
}

base::Result<std::vector<Event>> Store::scan(const Query& q) {
  std::lock_guard lk(mu_);
  base::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::vector<Event>{};
    return base::fail(base::sysError("open " + path_, errno));
  }
  std::vector<Event> kept;
  auto take = [&](std::string_view line) {
    if (line.empty()) return;
    auto e = parseLine(line);
    if (e && match(*e, q)) kept.push_back(std::move(*e));
  };

  std::string buf;
  bool skipping = false;  // inside a line longer than kMaxLine
  constexpr size_t kChunk = 256u << 10;
  for (;;) {
    size_t old = buf.size();
    buf.resize(old + kChunk);
    ssize_t n = ::read(fd.get(), buf.data() + old, kChunk);
    if (n < 0) {
      buf.resize(old);
      if (errno == EINTR) continue;
      return base::fail(base::sysError("read " + path_, errno));
    }
    buf.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (skipping) {
        skipping = false;
        continue;
      }
      if (nl - start <= kMaxLine) take(std::string_view(buf).substr(start, nl - start));
    }
    buf.erase(0, start);
    if (buf.size() > kMaxLine) {
      skipping = true;
      buf.clear();
    }
  }
  if (!skipping && buf.size() <= kMaxLine) take(buf);
  return kept;
}

bool match(const Event& e, const Query& q) {
  if (!q.Project.empty() && q.Project != e.project && q.Project != e.projectPath) return false;
  if (!q.Source.empty() && q.Source != e.source) return false;
  if (!q.Kind.empty() && q.Kind != e.kind) return false;
  if (!q.Status.empty() && q.Status != e.status) return false;
  return true;
}

void limit(std::vector<Event>& events, int64_t n) {
  if (n <= 0) n = 500;
  if (events.size() > static_cast<size_t>(n)) {
    events.erase(events.begin(), events.end() - n);
  }
}

base::Result<std::vector<Event>> Store::List(const Query& q) {
  auto events = scan(q);
  if (!events) return events;
  limit(*events, q.Limit);
  return events;
}

base::Result<std::vector<Event>> Store::Fold(const Query& q) {
  auto all = scan(Query{});
  if (!all) return all;
  std::vector<Event> folded;
  std::unordered_map<std::string, size_t> at;
  at.reserve(all->size());
  for (Event& e : *all) {
    auto [it, fresh] = at.try_emplace(e.id, folded.size());
    if (fresh) {
      folded.push_back(std::move(e));
    } else {
      folded[it->second] = std::move(e);
    }
  }
  std::vector<Event> out;
  for (Event& e : folded) {
    if (match(e, q)) out.push_back(std::move(e));
  }
  limit(out, q.Limit);
  return out;
}

base::Result<std::optional<Event>> Store::ByID(const std::string& id) {
  if (base::trimView(id).empty()) return std::optional<Event>{};
  auto all = scan(Query{});
  if (!all) return base::fail(all.error());
  for (auto it = all->rbegin(); it != all->rend(); ++it) {
    if (it->id == id) return std::optional<Event>(std::move(*it));
  }
  return std::optional<Event>{};
}

base::Result<std::string> DefaultPath() {
  const char* home = ::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::fail(base::Error("journal: no home directory ($HOME is not defined)"));
  }
  return base::fs::join(home, ".vemora", "journal.jsonl");
}

base::Result<std::shared_ptr<Store>> Open(const std::string& path) {
  if (auto made = base::fs::makePrivateDir(base::fs::dirName(path)); !made) {
    return base::fail(base::wrapf(made.error(), "journal dir: {}"));
  }
  return std::make_shared<Store>(path);
}

}  // namespace runner::journal
