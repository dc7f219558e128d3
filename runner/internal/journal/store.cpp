#include "runner/internal/journal/store.h"

#include <algorithm>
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

}  // namespace

base::Result<std::vector<Event>> Store::List(const Query& q) {
  // Read from the end, and only until Limit matched: the newest of a long journal cost what they
  // are, and appends never wait for the read, which sees the file as it was when it began.
  const size_t n = limitOf(q.Limit);
  std::vector<Event> out;
  auto ok = base::forEachLineBackward(path_, kMaxLine, [&](std::string_view line) {
    if (line.empty()) return true;
    auto e = parseLine(line);
    if (e && match(*e, q)) out.push_back(std::move(*e));
    return out.size() < n;
  });
  if (!ok && !ok.error().is(base::kNotExist)) return base::fail(ok.error());
  std::reverse(out.begin(), out.end());
  return out;
}

base::Status Store::refreshLocked() {
  auto took = base::forEachNewLine(
      path_, kMaxLine, index_.cursor,
      [&] {
        index_ = Index{index_.cursor, {}, {}};
      },
      [&](int64_t offset, std::string_view line) {
        if (line.empty()) return true;
        auto e = parseLine(line);
        if (!e) return true;
        Place place{offset, static_cast<uint32_t>(line.size())};
        auto [it, fresh] = index_.at.try_emplace(e->id, index_.byFirst.size());
        if (fresh) {
          index_.byFirst.push_back(place);
        } else {
          index_.byFirst[it->second] = place;
        }
        return true;
      },
      [](std::string_view line) { return parseLine(line).has_value(); });
  if (!took && took.error().is(base::kNotExist)) {
    index_ = Index{};
    return {};
  }
  return took;
}

base::Result<std::optional<Event>> Store::readAt(const Place& p) const {
  auto line = base::readRange(path_, p.offset, p.length);
  if (!line) return base::fail(line.error());
  auto e = parseLine(*line);
  if (!e) return std::optional<Event>{};
  return std::optional<Event>(std::move(*e));
}

base::Result<std::vector<Event>> Store::Fold(const Query& q) {
  // The index names each event's latest line in the order of the events' first: only the lines
  // that are answered are read again.
  std::lock_guard lk(indexMu_);
  if (auto ok = refreshLocked(); !ok) return base::fail(ok.error());
  std::vector<Event> out;
  const size_t n = limitOf(q.Limit);
  for (auto it = index_.byFirst.rbegin(); it != index_.byFirst.rend() && out.size() < n; ++it) {
    auto e = readAt(*it);
    if (!e) return base::fail(e.error());
    // The filter sees latest versions only.
    if (*e && match(**e, q)) out.push_back(std::move(**e));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

base::Result<std::optional<Event>> Store::ByID(const std::string& id) {
  if (base::trimView(id).empty()) return std::optional<Event>{};
  std::lock_guard lk(indexMu_);
  if (auto ok = refreshLocked(); !ok) return base::fail(ok.error());
  auto it = index_.at.find(id);
  if (it == index_.at.end()) return std::optional<Event>{};
  return readAt(index_.byFirst[it->second]);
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
