#include "base/lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/large_memory.h"

namespace base {

Status forEachLine(const std::string& path, size_t maxLine,
                   const std::function<void(std::string_view line)>& take) {
  LineCursor fresh;
  return forEachNewLine(
      path, maxLine, fresh, nullptr,
      [&](int64_t, std::string_view line) {
        take(line);
        return true;
      },
      [](std::string_view) { return true; });
}

Status forEachLineBackward(const std::string& path, size_t maxLine,
                           const std::function<bool(std::string_view line)>& take) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open " + path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat " + path, errno));
  constexpr size_t kChunk = 64u << 10;
  off_t pos = st.st_size;
  // The end of the line being put together, read so far: the bytes right of `pos`.
  std::string tail;
  bool skipping = false;  // inside a line longer than maxLine
  bool last = true;
  std::string chunk;
  while (pos > 0) {
    size_t k = static_cast<size_t>(std::min<off_t>(pos, kChunk));
    pos -= static_cast<off_t>(k);
    chunk.resize(k);
    for (size_t got = 0; got < k;) {
      ssize_t n = ::pread(fd.get(), chunk.data() + got, k - got, pos + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(sysError("read " + path, errno));
      // The file was cut short meanwhile: what is left reads as it is.
      if (n == 0) {
        chunk.resize(got);
        break;
      }
      got += static_cast<size_t>(n);
    }
    // A final line feed ends the last line; it starts no empty one.
    if (last && !chunk.empty() && chunk.back() == '\n') chunk.pop_back();
    last = false;
    size_t right = chunk.size();
    for (size_t nl; right > 0 && (nl = chunk.rfind('\n', right - 1)) != std::string::npos;
         right = nl) {
      std::string_view piece = std::string_view(chunk).substr(nl + 1, right - nl - 1);
      if (!skipping && piece.size() + tail.size() <= maxLine) {
        bool more;
        if (tail.empty()) {
          more = take(piece);
        } else {
          tail.insert(0, piece);
          more = take(tail);
        }
        if (!more) return {};
      }
      skipping = false;
      tail.clear();
    }
    if (!skipping) {
      tail.insert(0, chunk, 0, right);
      if (tail.size() > maxLine) {
        skipping = true;
        tail.clear();
      }
    }
  }
  if (st.st_size > 0 && !skipping) take(tail);
  return {};
}

Status forEachNewLine(const std::string& path, size_t maxLine, LineCursor& cursor,
                      const std::function<void()>& restart,
                      const std::function<bool(int64_t offset, std::string_view line)>& take,
                      const std::function<bool(std::string_view line)>& whole) {
  return forEachNewLineBlock(
      path, maxLine, cursor, restart,
      [&](std::span<const OffsetLine> lines, size_t& took) {
        for (took = 0; took < lines.size();) {
          const OffsetLine& line = lines[took++];
          if (!take(line.offset, line.text)) return false;
        }
        return true;
      },
      whole);
}

namespace {

// The whole lines of one read, in a buffer of its own.
struct LineBlock {
  LargeBuffer data;
  size_t cap = 0;
  std::vector<OffsetLine> lines;
  int64_t end = 0;  // just past the last line feed read so far
};

// forEachNewLineBlock's reading: fills blocks one after another, each starting with the unended
// line that the block before left, which is read from the other block of a pair and never
// written there.
class BlockFiller {
 public:
  BlockFiller(int fd, const std::string& path, size_t maxLine, int64_t from, int64_t size,
              size_t chunk)
      : fd_(fd),
        path_(path),
        maxLine_(maxLine),
        pos_(from),
        at_(from),
        size_(size),
        chunk_(chunk) {}

  // False at the end of the file, or on a failure (status()).
  bool fill(LineBlock& b) {
    b.lines.clear();
    if (pos_ >= size_) return false;
    size_t held = rest_.size();
    if (held + chunk_ > b.cap) {
      // Room for a read and the unended line before it, which is mostly short: the buffer is
      // made once, not again for every block.
      b.cap = held + chunk_ + chunk_ / 4;
      b.data = LargeBuffer(b.cap);
    }
    if (held > 0) std::memcpy(b.data.get(), rest_.data(), held);
    size_t start = 0;
    // Reads on until a line ends, so one long line is read once, not again for every block.
    while (pos_ < size_ && b.lines.empty() && start == 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(chunk_, size_ - pos_));
      if (held + want > b.cap) {
        size_t grown = std::max(held + want, b.cap * 2);
        LargeBuffer bigger(grown);
        std::memcpy(bigger.get(), b.data.get(), held);
        b.data = std::move(bigger);
        b.cap = grown;
      }
      ssize_t n = ::pread(fd_, b.data.get() + held, want, pos_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status_ = fail(sysError("read " + path_, errno));
        return false;
      }
      // The file was cut short meanwhile: what is left reads as it is.
      if (n == 0) {
        size_ = pos_;
        break;
      }
      size_t from = held;
      held += static_cast<size_t>(n);
      pos_ += n;
      std::string_view data(b.data.get(), held);
      for (size_t nl; (nl = data.find('\n', from)) != std::string_view::npos;
           start = from = nl + 1) {
        if (!skipping_ && nl - start <= maxLine_) {
          b.lines.push_back(
              OffsetLine{at_ + static_cast<int64_t>(start), data.substr(start, nl - start)});
        }
        skipping_ = false;
      }
      if (held - start > maxLine_) {
        // Read on to its end, keeping none of it.
        skipping_ = true;
        at_ += static_cast<int64_t>(held);
        held = start = 0;
      }
    }
    at_ += static_cast<int64_t>(start);
    b.end = at_;
    rest_ = std::string_view(b.data.get() + start, held - start);
    return true;
  }

  // The unended last line, when it is not being skipped; its block must be alive.
  std::string_view rest() const { return skipping_ ? std::string_view() : rest_; }
  int64_t restAt() const { return at_; }
  const Status& status() const { return status_; }

 private:
  int fd_;
  const std::string& path_;
  size_t maxLine_;
  int64_t pos_;  // the next byte to read
  int64_t at_;   // the offset of rest_
  int64_t size_;
  size_t chunk_;
  bool skipping_ = false;  // inside a line longer than maxLine
  std::string_view rest_;
  Status status_;
};

// The file of a reader of appended lines, open; a cursor of another file, or of one cut short,
// starts afresh after `restart` is called. `st` is the file's as opened.
Result<UniqueFd> openAtCursor(const std::string& path, LineCursor& cursor,
                              const std::function<void()>& restart, struct stat& st) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open " + path, errno));
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat " + path, errno));
  if (st.st_ino != cursor.inode || st.st_dev != cursor.device || st.st_size < cursor.readTo) {
    cursor = LineCursor{st.st_dev, st.st_ino, 0};
    if (restart) restart();
  }
  return fd;
}

// A stretch this long is read a block ahead on a thread of its own, while `take` works.
constexpr int64_t kReadAhead = 16 << 20;

}  // namespace

Status forEachNewLineBlock(
    const std::string& path, size_t maxLine, LineCursor& cursor,
    const std::function<void()>& restart,
    const std::function<bool(std::span<const OffsetLine> lines, size_t& took)>& take,
    const std::function<bool(std::string_view line)>& whole) {
  struct stat st;
  auto opened = openAtCursor(path, cursor, restart, st);
  if (!opened) return fail(opened.error());
  UniqueFd fd = std::move(*opened);
  const bool ahead = st.st_size - cursor.readTo >= kReadAhead && maxLine <= kReadAhead;
  BlockFiller filler(fd.get(), path, maxLine, cursor.readTo, st.st_size,
                     ahead ? 4u << 20 : 256u << 10);
  // Three blocks: the filler may run two ahead, so a block that takes long to work through does
  // not leave the filler idle and the next block late.
  constexpr size_t kBlocks = 3;
  LineBlock blocks[kBlocks];
  // Hands a block to take; false when take ended the reading.
  auto hand = [&](LineBlock& b) {
    size_t took = b.lines.size();
    if (!b.lines.empty() && !take(b.lines, took)) {
      if (took > 0) {
        const OffsetLine& last = b.lines[took - 1];
        cursor.readTo = last.offset + static_cast<int64_t>(last.text.size()) + 1;
      }
      return false;
    }
    cursor.readTo = b.end;
    return true;
  };
  if (!ahead) {
    for (size_t k = 0; filler.fill(blocks[k % kBlocks]); ++k) {
      if (!hand(blocks[k % kBlocks])) return {};
    }
  } else {
    // The filler writes blocks k + 1 and k + 2 while take reads block k; block k + 3 waits for k's
    // release.
    std::mutex mu;
    std::condition_variable cv;
    size_t filled = 0, released = 0;
    bool more = true, stopped = false;
    std::jthread reader([&] {
      for (size_t k = 0;; ++k) {
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return stopped || k < released + kBlocks; });
          if (stopped) return;
        }
        bool got = filler.fill(blocks[k % kBlocks]);
        std::lock_guard lk(mu);
        if (!got) {
          more = false;
          cv.notify_all();
          return;
        }
        filled = k + 1;
        cv.notify_all();
      }
    });
    auto stop = [&] {
      std::lock_guard lk(mu);
      stopped = true;
      cv.notify_all();
    };
    try {
      for (size_t k = 0;; ++k) {
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return filled > k || !more; });
          if (filled <= k) break;
        }
        if (!hand(blocks[k % kBlocks])) {
          stop();
          break;
        }
        std::lock_guard lk(mu);
        released = k + 1;
        cv.notify_all();
      }
    } catch (...) {
      // The reader must not wait on for a release that never comes.
      stop();
      throw;
    }
    reader.join();
    if (stopped) return {};
  }
  if (!filler.status()) return filler.status();
  std::string_view rest = filler.rest();
  if (!rest.empty() && whole && whole(rest)) {
    OffsetLine line{filler.restAt(), rest};
    size_t took = 1;
    (void)take(std::span<const OffsetLine>(&line, 1), took);
    cursor.readTo = filler.restAt() + static_cast<int64_t>(rest.size());
  }
  return {};
}

namespace {

// Up to `n` bytes at `at` into `to`; fewer when the file ends first.
Result<size_t> readUpTo(int fd, const std::string& path, char* to, size_t n, int64_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, to + got, n - got, at + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(sysError("read " + path, errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// A thread's reading of pieces: the lines that start in a piece, the last read on past its end to
// its line feed, in a buffer of the thread's own that the next piece is read into again.
class PieceReader {
 public:
  PieceReader(int fd, const std::string& path, size_t maxLine, int64_t start, int64_t size,
              size_t pieceBytes)
      : fd_(fd),
        path_(path),
        maxLine_(maxLine),
        start_(start),
        size_(size),
        pieceBytes_(pieceBytes) {}

  // Hands each line that starts in [from, to) to line(offset, text); the offset just past the
  // last line feed handed, -1 when no line ends there.
  template <typename Line>
  Result<int64_t> read(int64_t from, int64_t to, Line&& line) {
    // A line starts at the stretch's start or just after a line feed: the byte before the piece
    // tells whether one starts at its first.
    const size_t lead = from > start_ ? 1 : 0;
    base_ = from - static_cast<int64_t>(lead);
    held_ = 0;
    if (!more(static_cast<size_t>(to - from) + lead)) return fail(status_.error());
    size_t pos = 0;
    if (lead > 0) {
      const size_t span = std::min(held_, static_cast<size_t>(to - from));
      const void* nl = std::memchr(buf_.get(), '\n', span);
      if (nl == nullptr) return int64_t{-1};
      pos = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get()) + 1;
    }
    int64_t end = -1;
    bool skipping = false;  // inside a line longer than maxLine, whose bytes are dropped
    // The last line mostly ends a little past the piece: it is read on a little at first, more
    // each time it goes on.
    size_t step = 4u << 10;
    for (size_t scan = pos; base_ + static_cast<int64_t>(pos) < to || skipping;) {
      const void* found = std::memchr(buf_.get() + scan, '\n', held_ - scan);
      if (found == nullptr) {
        // The line goes on past what is read: its bytes so far move to the front, or are
        // dropped when it is too long to hand.
        if (skipping || held_ - pos > maxLine_) {
          skipping = true;
          base_ += static_cast<int64_t>(held_);
          held_ = pos = scan = 0;
        } else {
          std::memmove(buf_.get(), buf_.get() + pos, held_ - pos);
          base_ += static_cast<int64_t>(pos);
          held_ -= pos;
          scan = held_;
          pos = 0;
        }
        const size_t before = held_;
        if (!more(step)) return fail(status_.error());
        step = std::min(step * 2, pieceBytes_);
        // The file ends (or was cut short) inside it: it is left unended.
        if (held_ == before) return end;
        continue;
      }
      const size_t nl = static_cast<size_t>(static_cast<const char*>(found) - buf_.get());
      if (!skipping && nl - pos <= maxLine_) {
        line(base_ + static_cast<int64_t>(pos), std::string_view(buf_.get() + pos, nl - pos));
      }
      skipping = false;
      end = base_ + static_cast<int64_t>(nl) + 1;
      pos = scan = nl + 1;
    }
    return end;
  }

 private:
  // Reads up to n more bytes after those held, as far as the file went when the reading began.
  bool more(size_t n) {
    const int64_t at = base_ + static_cast<int64_t>(held_);
    n = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(n), std::max<int64_t>(size_ - at, 0)));
    if (held_ + n > cap_) {
      // A huge page or more: the lines are read where they were copied to, and a page fault or
      // a miss of the address cache for every 4 KiB of them costs more than the memory.
      const size_t grown = std::max({held_ + n, cap_ * 2, kLargeBytes});
      LargeBuffer bigger(grown);
      if (held_ > 0) std::memcpy(bigger.get(), buf_.get(), held_);
      buf_ = std::move(bigger);
      cap_ = grown;
    }
    auto got = readUpTo(fd_, path_, buf_.get() + held_, n, at);
    if (!got) {
      status_ = fail(got.error());
      return false;
    }
    held_ += *got;
    return true;
  }

  int fd_;
  const std::string& path_;
  size_t maxLine_;
  int64_t start_;  // of the stretch
  int64_t size_;   // of the file when the reading began
  size_t pieceBytes_;
  LargeBuffer buf_;
  size_t cap_ = 0;
  int64_t base_ = 0;  // the offset of buf_[0]
  size_t held_ = 0;
  Status status_;
};

}  // namespace

Status forEachNewLinePiece(const std::string& path, size_t maxLine, LineCursor& cursor,
                           const std::function<void()>& restart, const LinePieces& how) {
  struct stat st;
  auto opened = openAtCursor(path, cursor, restart, st);
  if (!opened) return fail(opened.error());
  UniqueFd fd = std::move(*opened);
  const int64_t from = cursor.readTo;
  const int64_t size = st.st_size;
  if (size - from < std::max<int64_t>(how.atLeast, 1)) return {};
  const auto pieceBytes = static_cast<int64_t>(std::max<size_t>(how.pieceBytes, 1));
  const auto pieces = static_cast<size_t>((size - from + pieceBytes - 1) / pieceBytes);
  const size_t slots = std::max<size_t>(how.slots, 1);

  enum class State : uint8_t { kFree, kRead, kFailed };
  struct Slot {
    State state = State::kFree;
    int64_t end = -1;
    Status status;
  };
  std::vector<Slot> slot(slots);
  std::mutex mu;
  std::condition_variable cv;
  size_t claimed = 0, taken = 0;
  bool stopped = false;
  using Read = std::function<void(size_t, size_t, int64_t, std::string_view)>;
  // Reads the next piece when there is one and its slot is free; false when not. Called and
  // left with lk held. `read` is the reading thread's own copy of how.read: a line's call
  // touches nothing that another thread writes.
  auto readOne = [&](size_t reader, PieceReader& pieceReader, const Read& read,
                     std::unique_lock<std::mutex>& lk) {
    if (stopped || claimed >= pieces || claimed >= taken + slots) return false;
    const size_t k = claimed++;
    lk.unlock();
    const int64_t a = from + static_cast<int64_t>(k) * pieceBytes;
    const int64_t b = std::min(a + pieceBytes, size);
    const size_t at = k % slots;
    Result<int64_t> end = int64_t{-1};
    try {
      end = pieceReader.read(a, b, [&read, reader, at](int64_t offset, std::string_view line) {
        read(reader, at, offset, line);
      });
    } catch (const std::exception& e) {
      end = fail(Error("read " + path + ": " + e.what()));
    } catch (...) {
      end = fail(Error("read " + path + " failed"));
    }
    lk.lock();
    Slot& s = slot[k % slots];
    if (end) {
      s.state = State::kRead;
      s.end = *end;
    } else {
      s.state = State::kFailed;
      s.status = fail(end.error());
    }
    cv.notify_all();
    return true;
  };
  std::vector<std::jthread> helpers;
  // Whatever ends the reading (a helper that cannot be started among it), the helpers stop
  // after the piece in hand, before they are joined.
  struct Stop {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stopped;
    ~Stop() {
      std::lock_guard lk(mu);
      stopped = true;
      cv.notify_all();
    }
  };
  Stop stop{mu, cv, stopped};
  for (size_t r = 1; r < std::max<size_t>(how.readers, 1) && r < pieces; ++r) {
    helpers.emplace_back([&, r] {
      PieceReader pieceReader(fd.get(), path, maxLine, from, size, static_cast<size_t>(pieceBytes));
      const Read read = how.read;
      std::unique_lock lk(mu);
      while (!stopped && claimed < pieces) {
        if (!readOne(r, pieceReader, read, lk)) cv.wait(lk);
      }
    });
  }
  PieceReader pieceReader(fd.get(), path, maxLine, from, size, static_cast<size_t>(pieceBytes));
  const Read read = how.read;
  std::unique_lock lk(mu);
  for (size_t k = 0; k < pieces; ++k) {
    Slot& s = slot[k % slots];
    while (s.state == State::kFree) {
      if (!readOne(0, pieceReader, read, lk)) cv.wait(lk);
    }
    if (s.state == State::kFailed) return s.status;
    lk.unlock();
    how.take(k % slots);
    lk.lock();
    if (s.end >= 0) cursor.readTo = s.end;
    s.state = State::kFree;
    taken = k + 1;
    cv.notify_all();
  }
  return {};
}

Status forEachLineFrom(const std::string& path, int64_t offset,
                       const std::function<bool(std::string_view line)>& take) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat " + path, errno));
  LineCursor from{st.st_dev, st.st_ino, offset};
  return forEachNewLine(
      path, SIZE_MAX, from, nullptr, [&](int64_t, std::string_view line) { return take(line); },
      [](std::string_view) { return true; });
}

Result<std::string> readRange(const std::string& path, int64_t offset, size_t length) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open " + path, errno));
  return readRange(path, fd.get(), offset, length);
}

Result<std::string> readRange(const std::string& path, int fd, int64_t offset, size_t length) {
  std::string out(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out.data() + got, length - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read " + path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Status appendLine(const std::string& path, std::string line, bool sync) {
  line.push_back('\n');
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(sysError("open " + path, errno));
  // A torn last line (a write cut short by a crash) would swallow this one into it.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat " + path, errno));
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t got;
    do {
      got = ::pread(fd.get(), &last, 1, st.st_size - 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(sysError("read " + path, errno));
    if (got == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  // O_APPEND puts each write at the end; a short write is finished by the next ones. A refused
  // append is cut off again where it began, so that no torn half of it stays behind.
  auto refuse = [&](Error err) -> Status {
    (void)::ftruncate(fd.get(), st.st_size);
    return fail(std::move(err));
  };
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(sysError("write " + path, errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (sync && ::fsync(fd.get()) != 0) return refuse(sysError("sync " + path, errno));
  return {};
}

}  // namespace base
