#include "runner/internal/journal/store.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/host.h"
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

namespace {

bool matchMembers(const Skimmed& e, const Query& q) {
  if (!q.Project.empty() && q.Project != e.project && q.Project != e.projectPath) return false;
  if (!q.Source.empty() && q.Source != e.source) return false;
  if (!q.Kind.empty() && q.Kind != e.kind) return false;
  if (!q.Status.empty() && q.Status != e.status) return false;
  return true;
}

}  // namespace

bool match(const Event& e, const Query& q) {
  return matchMembers(Skimmed{e.id, e.project, e.projectPath, e.source, e.kind, e.status}, q);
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
  Skimmed skimmed;
  auto ok = base::forEachLineBackward(path_, kMaxLine, [&](std::string_view line) {
    if (line.empty()) return true;
    // Only a line that may match is read whole.
    if (skimLine(line, skimmed) && !matchMembers(skimmed, q)) return true;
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

// A line read side by side, as the index notes it: copied out of the reader's buffer, which the
// next piece is read into, with its filtered members as one of the reading thread's facets, told
// apart on the core that read the line.
struct ReadLine {
  int64_t offset = 0;
  uint32_t length = 0;
  uint32_t hash = 0;                        // of the id
  const FoldIndex::Facet* facet = nullptr;  // in the reading thread's set
  uint32_t idSize = 0;
  // The id, or where in its piece's long ids it is when it does not fit.
  char id[36];
};
static_assert(sizeof(ReadLine) == 64);

// The lines of one piece read, in file order. Each in cache lines of its own: the thread that
// fills one and the one that empties the next are on different cores.
struct alignas(64) ReadPiece {
  std::vector<ReadLine> lines;
  std::vector<std::string> longIds;

  void add(const Skimmed& m, int64_t offset, size_t length, FoldIndex::Facets& seen) {
    ReadLine& r = lines.emplace_back();
    r.offset = offset;
    r.length = static_cast<uint32_t>(length);
    r.hash = FoldIndex::hashOf(m.id);
    r.facet = &seen[seen.of(m)];
    r.idSize = static_cast<uint32_t>(m.id.size());
    if (m.id.size() <= sizeof r.id) {
      std::memcpy(r.id, m.id.data(), m.id.size());
    } else {
      const auto at = static_cast<uint32_t>(longIds.size());
      longIds.emplace_back(m.id);
      std::memcpy(r.id, &at, sizeof at);
    }
  }
  std::string_view idOf(const ReadLine& r) const {
    if (r.idSize <= sizeof r.id) return std::string_view(r.id, r.idSize);
    uint32_t at;
    std::memcpy(&at, r.id, sizeof at);
    return longIds[at];
  }
};

// A stretch at least this long is read side by side, when there is more than one core.
constexpr int64_t kSideBySide = 4 << 20;

}  // namespace

base::Status Store::readSideBySideLocked(size_t readers) {
  // Each reader reads its pieces into a buffer of its own and reads their lines there, on the
  // core that read them; this thread notes the pieces in file order and reads pieces too while
  // the next is not read yet.
  base::LinePieces how;
  how.readers = readers;
  how.slots = 4 * readers;
  how.atLeast = kSideBySide;
  std::vector<ReadPiece> pieces(how.slots);
  // The facets each reading thread met, in cache lines of its own; after the pieces that point
  // into them.
  struct alignas(64) Seen {
    FoldIndex::Facets facets;
  };
  std::vector<Seen> seen(readers);
  // Each reading thread calls a copy of its own, which holds all it needs, a parsed event's room
  // among it.
  how.read = [pieces = pieces.data(), seen = seen.data(), parsed = std::optional<Event>()](
                 size_t reader, size_t slot, int64_t offset, std::string_view line) mutable {
    Skimmed m;
    if (!line.empty() && readLine(line, m, parsed)) {
      pieces[slot].add(m, offset, line.size(), seen[reader].facets);
    }
  };
  // The index's number of a facet a reader met, by where the reader keeps it: the last few are
  // known, as neighbouring lines mostly share theirs.
  struct Named {
    const FoldIndex::Facet* seen = nullptr;
    uint32_t number = 0;
  };
  // A cache line of its own: the readers' threads read what is beside it on this stack.
  alignas(64) Named named[4];
  auto facetNumber = [&](const FoldIndex::Facet* f) {
    for (size_t k = 0; k < std::size(named); ++k) {
      if (named[k].seen != f) continue;
      const Named found = named[k];
      std::move_backward(named, named + k, named + k + 1);
      named[0] = found;
      return found.number;
    }
    const uint32_t n =
        index_.facetOf(Skimmed{{}, f->project, f->projectPath, f->source, f->kind, f->status});
    std::move_backward(named, named + std::size(named) - 1, named + std::size(named));
    named[0] = Named{f, n};
    return n;
  };
  how.take = [&](size_t slot) {
    index_.expectMany();
    ReadPiece& p = pieces[slot];
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < p.lines.size(); ++i) {
      // The record, from the core that wrote it, then the table's slot of its id, each in the
      // cache by the time it is read.
      if (i + 2 * kAhead < p.lines.size()) __builtin_prefetch(&p.lines[i + 2 * kAhead]);
      if (i + kAhead < p.lines.size()) index_.prefetch(p.lines[i + kAhead].hash);
      const ReadLine& r = p.lines[i];
      index_.noteId(p.idOf(r), facetNumber(r.facet), r.offset, r.length, r.hash);
    }
    p.lines.clear();
    p.longIds.clear();
  };
  return base::forEachNewLinePiece(
      path_, kMaxLine, cursor_, [&] { index_ = FoldIndex{}; }, how);
}

base::Status Store::refreshLocked() {
  // A long stretch of new lines is read side by side; what is left (and all of it on one core) is
  // read line by line.
  const size_t readers = std::min(base::usableCores(), 5u);
  base::Status side;
  if (readers > 1) side = readSideBySideLocked(readers);
  Skimmed skimmed;
  std::optional<Event> parsed;
  auto took = side;
  if (took) {
    took = base::forEachNewLine(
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
  }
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
  if (index_.size() == 0) return out;
  std::vector<char> wanted;
  for (size_t k = 0; k < index_.facets().size(); ++k) {
    const FoldIndex::Facet& f = index_.facets()[k];
    wanted.push_back(
        matchMembers(Skimmed{{}, f.project, f.projectPath, f.source, f.kind, f.status}, q));
  }
  auto fd = openToRead(path_);
  if (!fd) return base::fail(fd.error());
  const size_t n = limitOf(q.Limit);
  for (size_t i = index_.size(); i-- > 0 && out.size() < n;) {
    const FoldIndex::Entry& at = index_.at(i);
    if (!wanted[at.facet]) continue;
    auto e = readAt(path_, *fd, at);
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
