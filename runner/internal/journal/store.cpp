#include "runner/internal/journal/store.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iterator>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/fd.h"
#include "base/fs.h"
#include "base/host.h"
#include "base/large_memory.h"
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

// Blocks of at least this many lines are read side by side.
constexpr size_t kSideBySide = 1024;

// A line read for the index, in one cache line: the thread that notes it reads it from the core
// that read it. Its members are where they stand in the line, or those of `parsed` when the skim
// could not tell.
struct ReadLine {
  static constexpr std::string_view Skimmed::*kMembers[] = {
      &Skimmed::id,     &Skimmed::project, &Skimmed::projectPath,
      &Skimmed::source, &Skimmed::kind,    &Skimmed::status};
  bool ok = false;
  uint32_t hash = 0;  // of the id
  // Of each member, in Skimmed's order: its start in the line and its length (a line is at most
  // kMaxLine).
  uint32_t at[std::size(kMembers)] = {};
  uint32_t size[std::size(kMembers)] = {};
  std::unique_ptr<Event> parsed;  // out of line: a skim mostly tells

  void read(const base::OffsetLine& line) {
    if (parsed) parsed.reset();
    Skimmed m;
    ok = !line.text.empty() && skimLine(line.text, m);
    if (ok) {
      for (size_t k = 0; k < std::size(kMembers); ++k) {
        const std::string_view v = m.*kMembers[k];
        at[k] = v.empty() ? 0 : static_cast<uint32_t>(v.data() - line.text.data());
        size[k] = static_cast<uint32_t>(v.size());
      }
    } else if (!line.text.empty()) {
      auto e = parseLine(line.text);
      if (e) {
        parsed = std::make_unique<Event>(std::move(*e));
        m = members(line.text);
        ok = true;
      }
    }
    if (ok) hash = FoldIndex::hashOf(m.id);
  }
  // The members, as views of the line (or of parsed).
  Skimmed members(std::string_view line) const {
    if (parsed) {
      return Skimmed{parsed->id,     parsed->project, parsed->projectPath,
                     parsed->source, parsed->kind,    parsed->status};
    }
    Skimmed m;
    for (size_t k = 0; k < std::size(kMembers); ++k) {
      m.*kMembers[k] = std::string_view(line.data() + at[k], size[k]);
    }
    return m;
  }
};
static_assert(sizeof(ReadLine) == 64);
using ReadLines = std::vector<ReadLine, base::LargeAllocator<ReadLine>>;

// Threads that read the lines of one block a stretch at a time, while the thread that notes takes
// the stretches read in file order and reads stretches too whenever the next is not read yet.
// They live for one pass over the file.
class Crew {
 public:
  explicit Crew(size_t helpers) {
    for (size_t k = 0; k < helpers; ++k) {
      threads_.emplace_back([this](std::stop_token stop) { run(stop); });
    }
  }
  ~Crew() {
    for (auto& t : threads_) t.request_stop();
    work_.notify_all();
  }

  // Reads the block's lines into `out` and hands each stretch read to note(from, to) in order;
  // false when a reader failed, after which nothing more is noted.
  template <typename Note>
  bool read(std::span<const base::OffsetLine> lines, ReadLines& out, Note&& note) {
    const size_t stretches = (lines.size() + kStretch - 1) / kStretch;
    if (state_.size() < stretches) state_ = std::vector<std::atomic<uint8_t>>(stretches);
    for (size_t s = 0; s < stretches; ++s) state_[s].store(kUnread, std::memory_order_relaxed);
    {
      std::lock_guard lk(mu_);
      lines_ = lines;
      out_ = &out;
      next_.store(0, std::memory_order_relaxed);
      busy_ = threads_.size();
      ++round_;
    }
    work_.notify_all();
    bool ok = true;
    std::exception_ptr thrown;
    try {
      for (size_t s = 0, idle = 0; ok && s < stretches;) {
        const uint8_t st = state_[s].load(std::memory_order_acquire);
        if (st == kRead) {
          note(s * kStretch, std::min((s + 1) * kStretch, lines.size()));
          ++s;
          idle = 0;
        } else if (st == kFailed || !readStretch(lines, out)) {
          ok = st != kFailed;
          // A helper holds the stretch: it is short, so the wait is too, unless the helper lost
          // its core.
          if (ok && ++idle > 64) std::this_thread::yield();
        }
      }
    } catch (...) {
      thrown = std::current_exception();
    }
    // The helpers must be off this block before it ends.
    std::unique_lock lk(mu_);
    done_.wait(lk, [&] { return busy_ == 0; });
    if (thrown) std::rethrow_exception(thrown);
    return ok;
  }

 private:
  // Small enough that the readers end a block together, large enough that taking one is rare.
  static constexpr size_t kStretch = 256;
  static constexpr uint8_t kUnread = 0, kRead = 1, kFailed = 2;

  // Reads the next stretch nobody took; false when none is left.
  bool readStretch(std::span<const base::OffsetLine> lines, ReadLines& out) {
    const size_t from = next_.fetch_add(kStretch, std::memory_order_relaxed);
    if (from >= lines.size()) return false;
    const size_t to = std::min(from + kStretch, lines.size());
    uint8_t st = kRead;
    try {
      for (size_t i = from; i < to; ++i) out[i].read(lines[i]);
    } catch (...) {
      st = kFailed;
    }
    state_[from / kStretch].store(st, std::memory_order_release);
    return true;
  }

  void run(std::stop_token stop) {
    uint64_t seen = 0;
    for (;;) {
      std::span<const base::OffsetLine> lines;
      ReadLines* out = nullptr;
      {
        std::unique_lock lk(mu_);
        if (!work_.wait(lk, stop, [&] { return round_ != seen; })) return;
        seen = round_;
        lines = lines_;
        out = out_;
      }
      while (readStretch(lines, *out)) {
      }
      std::lock_guard lk(mu_);
      if (--busy_ == 0) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any work_;
  std::condition_variable done_;
  uint64_t round_ = 0;
  size_t busy_ = 0;
  std::span<const base::OffsetLine> lines_;
  ReadLines* out_ = nullptr;
  std::atomic<size_t> next_{0};
  std::vector<std::atomic<uint8_t>> state_;
  std::vector<std::jthread> threads_;
};

}  // namespace

base::Status Store::refreshLocked() {
  // A long stretch of new lines is read side by side, block by block; the index takes each
  // block's lines in file order as they are read. The thread that notes is one of the cores: it
  // reads too, and with one core alone there is no crew.
  ReadLines reading;
  // After the lines it fills, so that it ends first.
  std::optional<Crew> crew;
  const size_t helpers = std::min(base::usableCores(), 5u) - 1;
  bool failed = false;
  Skimmed skimmed;
  std::optional<Event> parsed;
  auto took = base::forEachNewLineBlock(
      path_, kMaxLine, cursor_, [&] { index_ = FoldIndex{}; },
      [&](std::span<const base::OffsetLine> lines, size_t& took) {
        if (helpers == 0 || lines.size() < kSideBySide) {
          for (const base::OffsetLine& line : lines) {
            if (line.text.empty()) continue;
            parsed.reset();
            if (readLine(line.text, skimmed, parsed)) {
              index_.note(skimmed, line.offset, static_cast<uint32_t>(line.text.size()));
            }
          }
          return true;
        }
        if (!crew) crew.emplace(helpers);
        if (reading.size() < lines.size()) {
          // Mapped on its own, so that each record starts a cache line.
          reading.reserve(std::max(lines.size(), base::kLargeBytes / sizeof(ReadLine)));
          reading.resize(lines.size());
        }
        size_t noted = 0;
        const bool ok = crew->read(lines, reading, [&](size_t from, size_t to) {
          constexpr size_t kAhead = 16;
          for (size_t i = from; i < to; ++i) {
            // The record, from the core that wrote it, ahead of what it names.
            if (i + 2 * kAhead < to) __builtin_prefetch(&reading[i + 2 * kAhead]);
            if (i + kAhead < to && reading[i + kAhead].ok) {
              const ReadLine& ahead = reading[i + kAhead];
              index_.prefetch(ahead.hash);
              // The line was read on another core: its id and members are fetched before they
              // are compared, the status apart as it ends the line.
              const char* text = lines[i + kAhead].text.data();
              __builtin_prefetch(text + ahead.at[0]);                                  // id
              __builtin_prefetch(text + ahead.at[std::size(ReadLine::kMembers) - 1]);  // status
            }
            const ReadLine& r = reading[i];
            if (r.ok) {
              index_.note(r.members(lines[i].text), lines[i].offset,
                          static_cast<uint32_t>(lines[i].text.size()), r.hash);
            }
          }
          noted = to;
        });
        if (!ok) {
          failed = true;
          took = noted;
          return false;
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
  if (took && failed) return base::fail(base::Error("journal: reading " + path_ + " failed"));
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
  for (const FoldIndex::Facet& f : index_.facets()) {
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
