#include "runner/internal/journal/store.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/fd.h"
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

namespace {

// A line's members for the index; the view of `parsed` when the skim could not tell.
bool readLine(std::string_view line, Skimmed& out, std::optional<Event>& parsed) {
  if (skimLine(line, out)) return true;
  auto e = parseLine(line);
  if (!e) return false;
  parsed = std::move(*e);
  out = Skimmed{parsed->id,     parsed->project, parsed->projectPath,
                parsed->source, parsed->kind,    parsed->status};
  return true;
}

// The event of the line there; none when it no longer reads as one.
base::Result<std::optional<Event>> readAt(const std::string& path, const base::UniqueFd& fd,
                                          const FoldIndex::Entry& at) {
  auto line = base::readRange(path, fd.get(), at.offset, at.length);
  if (!line) return base::fail(line.error());
  auto e = parseLine(*line);
  if (!e) return std::optional<Event>{};
  return std::optional<Event>(std::move(*e));
}

base::Result<base::UniqueFd> openToRead(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError("open " + path, errno));
  return fd;
}

}  // namespace

base::Status Store::refreshLocked() {
  Skimmed skimmed;
  std::optional<Event> parsed;
  auto took = base::forEachNewLine(
      path_, kMaxLine, cursor_, [&] { index_ = FoldIndex{}; },
      [&](int64_t offset, std::string_view line) {
        if (line.empty()) return true;
        parsed.reset();
        if (readLine(line, skimmed, parsed)) {
          index_.note(skimmed, offset, static_cast<uint32_t>(line.size()));
        }
        return true;
      },
      [&](std::string_view line) { return readLine(line, skimmed, parsed); });
  index_.flush();
  if (!took && took.error().is(base::kNotExist)) {
    cursor_ = base::LineCursor{};
    index_ = FoldIndex{};
    return {};
  }
  return took;
}

base::Result<std::vector<Event>> Store::Fold(const Query& q) {
  // The index names each event's latest line and its filtered members in the order of the
  // events' first lines: only the lines that are answered are read again.
  std::lock_guard lk(indexMu_);
  if (auto ok = refreshLocked(); !ok) return base::fail(ok.error());
  std::vector<Event> out;
  const auto& entries = index_.entries();
  if (entries.empty()) return out;
  std::vector<char> wanted;
  for (const FoldIndex::Facet& f : index_.facets()) {
    Event e;
    e.project = f.project;
    e.projectPath = f.projectPath;
    e.source = f.source;
    e.kind = f.kind;
    e.status = f.status;
    wanted.push_back(match(e, q));
  }
  auto fd = openToRead(path_);
  if (!fd) return base::fail(fd.error());
  const size_t n = limitOf(q.Limit);
  for (auto it = entries.rbegin(); it != entries.rend() && out.size() < n; ++it) {
    if (!wanted[it->facet]) continue;
    auto e = readAt(path_, *fd, *it);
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
  const FoldIndex::Entry* at = index_.find(id);
  if (at == nullptr) return std::optional<Event>{};
  auto fd = openToRead(path_);
  if (!fd) return base::fail(fd.error());
  return readAt(path_, *fd, *at);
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
