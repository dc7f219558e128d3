#include "runner/internal/journal/store.h"

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/fs.h"
#include "base/lines.h"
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
  std::lock_guard lk(mu_);
  return base::appendLine(path_, std::move(line), true);
}

base::Status Store::scan(const Query& q, const std::function<void(Event&&)>& keep) {
  std::lock_guard lk(mu_);
  auto read = base::forEachLine(path_, kMaxLine, [&](std::string_view line) {
    if (line.empty()) return;
    auto e = parseLine(line);
    if (e && match(*e, q)) keep(std::move(*e));
  });
  if (!read && read.error().is(base::kNotExist)) return {};
  return read;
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

namespace {

size_t limitOf(int64_t n) { return n <= 0 ? 500 : static_cast<size_t>(n); }

// The events of a deque as a list; a deque grows without moving what it holds.
std::vector<Event> listOf(std::deque<Event>& events) {
  return std::vector<Event>(std::make_move_iterator(events.begin()),
                            std::make_move_iterator(events.end()));
}

}  // namespace

base::Result<std::vector<Event>> Store::List(const Query& q) {
  // Only the last Limit are kept while reading, so a long journal is never held whole.
  const size_t n = limitOf(q.Limit);
  std::deque<Event> last;
  auto ok = scan(q, [&](Event&& e) {
    last.push_back(std::move(e));
    if (last.size() > n) last.pop_front();
  });
  if (!ok) return base::fail(ok.error());
  return listOf(last);
}

base::Result<std::vector<Event>> Store::Fold(const Query& q) {
  std::deque<Event> folded;
  std::unordered_map<std::string, size_t> at;
  auto ok = scan(Query{}, [&](Event&& e) {
    auto [it, fresh] = at.try_emplace(e.id, folded.size());
    if (fresh) {
      folded.push_back(std::move(e));
    } else {
      folded[it->second] = std::move(e);
    }
  });
  if (!ok) return base::fail(ok.error());
  // The filter sees latest versions only.
  std::deque<Event> out;
  const size_t n = limitOf(q.Limit);
  for (Event& e : folded) {
    if (!match(e, q)) continue;
    out.push_back(std::move(e));
    if (out.size() > n) out.pop_front();
  }
  return listOf(out);
}

base::Result<std::optional<Event>> Store::ByID(const std::string& id) {
  if (base::trimView(id).empty()) return std::optional<Event>{};
  std::optional<Event> latest;
  auto ok = scan(Query{}, [&](Event&& e) {
    if (e.id == id) latest = std::move(e);
  });
  if (!ok) return base::fail(ok.error());
  return latest;
}

base::Result<std::string> DefaultPath(std::string_view home) {
  if (home.empty()) {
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
