#include "runner/internal/journal/store.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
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

// A line read for the index, owning what it keeps: the skim's views end with the block.
struct ReadLine {
  bool ok = false;
  int64_t offset = 0;
  uint32_t length = 0;
  uint32_t hash = 0;  // of the id
  std::string id, project, projectPath, source, kind, status;

  void read(const base::OffsetLine& line) {
    Skimmed s;
    std::optional<Event> parsed;
    ok = !line.text.empty() && readLine(line.text, s, parsed);
    if (!ok) return;
    offset = line.offset;
    length = static_cast<uint32_t>(line.text.size());
    id.assign(s.id);
    hash = FoldIndex::hashOf(id);
    project.assign(s.project);
    projectPath.assign(s.projectPath);
    source.assign(s.source);
    kind.assign(s.kind);
    status.assign(s.status);
  }
  Skimmed view() const { return Skimmed{id, project, projectPath, source, kind, status}; }
};
using ReadLines = std::vector<ReadLine, base::LargeAllocator<ReadLine>>;

// Threads that read the lines of one block, a stretch at a time, while the index takes the block
// before; the thread that notes takes stretches too once it is done. They live for one pass over
// the file.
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

  void start(std::span<const base::OffsetLine> lines, ReadLines& out) {
    std::lock_guard lk(mu_);
    lines_ = lines;
    out_ = &out;
    next_.store(0, std::memory_order_relaxed);
    busy_ = threads_.size();
    ++round_;
    work_.notify_all();
  }
  // Reads stretches of the block started until none is left.
  void help() {
    std::span<const base::OffsetLine> lines;
    ReadLines* out = nullptr;
    {
      std::lock_guard lk(mu_);
      lines = lines_;
      out = out_;
    }
    if (!readStretches(lines, *out)) {
      std::lock_guard lk(mu_);
      failed_ = true;
    }
  }
  // False when a reader failed.
  bool wait() {
    std::unique_lock lk(mu_);
    done_.wait(lk, [&] { return busy_ == 0; });
    return !failed_;
  }

 private:
  // Small enough that the readers end a block together, large enough that taking one is rare.
  static constexpr size_t kStretch = 256;

  bool readStretches(std::span<const base::OffsetLine> lines, ReadLines& out) {
    try {
      for (size_t from;
           (from = next_.fetch_add(kStretch, std::memory_order_relaxed)) < lines.size();) {
        const size_t to = std::min(from + kStretch, lines.size());
        for (size_t i = from; i < to; ++i) out[i].read(lines[i]);
      }
      return true;
    } catch (...) {
      return false;
    }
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
      const bool ok = readStretches(lines, *out);
      std::lock_guard lk(mu_);
      failed_ = failed_ || !ok;
      if (--busy_ == 0) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any work_;
  std::condition_variable done_;
  uint64_t round_ = 0;
  size_t busy_ = 0;
  bool failed_ = false;
  std::span<const base::OffsetLine> lines_;
  ReadLines* out_ = nullptr;
  std::atomic<size_t> next_{0};
  std::vector<std::jthread> threads_;
};

}  // namespace

base::Status Store::refreshLocked() {
  // A long stretch of new lines is read by helpers block by block; the index takes each block's
  // lines in file order, one block behind them.
  ReadLines reading, read;
  // After the lines it fills, so that it ends first. The thread that notes is one of the cores:
  // it reads with the crew once it has noted, and with one core alone there is no crew.
  std::optional<Crew> crew;
  const size_t helpers = std::min(base::usableCores(), 5u) - 1;
  size_t readCount = 0;
  auto noteRead = [&] {
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < readCount; ++i) {
      if (i + kAhead < readCount && read[i + kAhead].ok) index_.prefetch(read[i + kAhead].hash);
      const ReadLine& r = read[i];
      if (r.ok) index_.note(r.view(), r.offset, r.length, r.hash);
    }
    readCount = 0;
  };
  bool failed = false;
  Skimmed skimmed;
  std::optional<Event> parsed;
  auto took = base::forEachNewLineBlock(
      path_, kMaxLine, cursor_, [&] { index_ = FoldIndex{}; },
      [&](std::span<const base::OffsetLine> lines, size_t& took) {
        if (helpers == 0 || lines.size() < kSideBySide) {
          noteRead();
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
        if (reading.size() < lines.size()) reading.resize(lines.size());
        crew->start(lines, reading);
        noteRead();
        crew->help();
        if (!crew->wait()) {
          failed = true;
          took = 0;
          return false;
        }
        std::swap(reading, read);
        readCount = lines.size();
        return true;
      },
      [&](std::string_view line) { return readLine(line, skimmed, parsed); });
  noteRead();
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
