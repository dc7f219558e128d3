#include "base/output_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/fd.h"
#include "base/strings.h"

namespace base {
namespace {

// Every this many lines the file's index keeps where a line begins.
constexpr int64_t kOffsetEvery = 1024;
// A line in the file: its length in four bytes, lowest first, then its bytes. Lines may hold any
// byte, a line feed too, and still read back one for one.
constexpr size_t kHeader = 4;
constexpr size_t kReadChunk = 256 * 1024;
// What a line in the window takes beside its bytes: the shared string's block, its slot, and the
// allocator's share of its buffer.
constexpr size_t kLineOverhead = 96;

size_t heldBy(const OutputLine& line) { return line->size() + kLineOverhead; }

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("write run output", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Up to `want` lines from `offset` on, after skipping `skip` of them.
std::vector<OutputLine> readLines(const std::string& path, int64_t offset, int64_t skip,
                                  int64_t want) {
  std::vector<OutputLine> out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  std::string buf;
  size_t at = 0;
  // Makes `need` bytes from `at` on available; false at the end of the file or on an error.
  auto fill = [&](size_t need) {
    while (buf.size() - at < need) {
      if (at > 0) {
        buf.erase(0, at);
        at = 0;
      }
      size_t old = buf.size();
      size_t more = std::max(kReadChunk, need - old);
      buf.resize(old + more);
      ssize_t n = ::pread(fd.get(), buf.data() + old, more, offset);
      if (n < 0 && errno == EINTR) {
        buf.resize(old);
        continue;
      }
      if (n <= 0) {
        buf.resize(old);
        return false;
      }
      buf.resize(old + static_cast<size_t>(n));
      offset += n;
    }
    return true;
  };
  while (static_cast<int64_t>(out.size()) < want) {
    if (!fill(kHeader)) break;
    uint32_t len = 0;
    for (size_t k = 0; k < kHeader; ++k) {
      len |= static_cast<uint32_t>(static_cast<unsigned char>(buf[at + k])) << (8 * k);
    }
    if (!fill(kHeader + len)) break;
    if (skip > 0) {
      --skip;
    } else {
      out.push_back(std::make_shared<const std::string>(buf, at + kHeader, len));
    }
    at += kHeader + len;
  }
  return out;
}

}  // namespace

OutputLog::OutputLog(size_t keepLines, std::string path, int64_t capBytes)
    : keep_(std::max<size_t>(keepLines, 1)), cap_(capBytes), path_(std::move(path)) {
  if (path_.empty()) return;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) path_.clear();
}

OutputLog::~OutputLog() { close(); }

void OutputLog::close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void OutputLog::remove() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) (void)::unlink(path_.c_str());
}

void OutputLog::cutLocked(std::string why) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  cutAt_ = count_;
  notice_ = std::make_shared<const std::string>(std::move(why));
  pushLocked(notice_);
  ++count_;
}

void OutputLog::pushLocked(OutputLine line) {
  lineBytes_ += heldBy(line);
  lines_.push_back(std::move(line));
}

void OutputLog::popLocked() {
  lineBytes_ -= heldBy(lines_.front());
  lines_.pop_front();
}

void OutputLog::append(std::string line) {
  // Made before the lock: followers copying lines out do not wait on the allocation.
  auto shared = std::make_shared<const std::string>(std::move(line));
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    const int64_t need = static_cast<int64_t>(kHeader + shared->size());
    if (bytes_ + need > cap_ || shared->size() > UINT32_MAX) {
      cutLocked(fmt::format("runner: the output is cut here: it reached its cap of {}",
                            sizeText(static_cast<uint64_t>(cap_))));
    } else {
      std::string record(kHeader, '\0');
      auto len = static_cast<uint32_t>(shared->size());
      for (size_t k = 0; k < kHeader; ++k) record[k] = static_cast<char>((len >> (8 * k)) & 0xff);
      record += *shared;
      if (fileLines_ % kOffsetEvery == 0) offsets_.push_back(bytes_);
      if (auto st = writeAll(fd_, record); !st) {
        // What a torn write left is past every counted line, and is never read.
        (void)::ftruncate(fd_, bytes_);
        if (fileLines_ % kOffsetEvery == 0) offsets_.pop_back();
        cutLocked("runner: the output is cut here: it could not be kept on disk: " +
                  st.error().message());
      } else {
        bytes_ += need;
        ++fileLines_;
      }
    }
  }
  pushLocked(std::move(shared));
  ++count_;
  while (lines_.size() > keep_) popLocked();
}

OutputLines OutputLog::from(int64_t since) const {
  OutputLines out;
  std::string path;
  int64_t offset = 0, skip = 0, want = 0;
  {
    std::lock_guard lock(mu_);
    const int64_t end = cutAt_ >= 0 ? cutAt_ + 1 : count_;
    const int64_t memFirst = count_ - static_cast<int64_t>(lines_.size());
    out.total = end;
    if (cutAt_ < 0) out.dropped = std::max<int64_t>(0, memFirst - fileLines_);
    since = std::max<int64_t>(since, 0);
    if (since >= end) {
      out.first = out.next = end;
      return out;
    }
    if (since >= memFirst) {
      out.first = since;
      out.next = end;
      out.lines.assign(lines_.begin() + (since - memFirst), lines_.begin() + (end - memFirst));
      return out;
    }
    if (since >= fileLines_) {
      if (cutAt_ >= 0) {
        // The file holds every line before the notice, which outlives the window.
        out.first = cutAt_;
        out.next = end;
        out.lines.push_back(notice_);
        return out;
      }
      // Neither in the file nor in memory any more: the follower goes on from the window.
      out.first = memFirst;
      out.next = end;
      out.lines.assign(lines_.begin(), lines_.begin() + (end - memFirst));
      return out;
    }
    // Read after the lock is left: the file's counted lines are written whole and never change.
    path = path_;
    want = std::min<int64_t>(static_cast<int64_t>(kReplayLines), fileLines_ - since);
    offset = offsets_[static_cast<size_t>(since / kOffsetEvery)];
    skip = since % kOffsetEvery;
  }
  out.first = since;
  out.lines = readLines(path, offset, skip, want);
  out.next = since + static_cast<int64_t>(out.lines.size());
  return out;
}

std::vector<OutputLine> OutputLog::window(int64_t since, int64_t* next) const {
  std::lock_guard lock(mu_);
  const int64_t memFirst = count_ - static_cast<int64_t>(lines_.size());
  since = std::max(since, memFirst);
  if (next != nullptr) *next = std::max(since, count_);
  if (since >= count_) return {};
  return {lines_.begin() + (since - memFirst), lines_.end()};
}

std::vector<OutputLine> OutputLog::tail(size_t n) const {
  std::vector<OutputLine> out;
  std::string path;
  int64_t offset = 0, skip = 0, want = 0;
  {
    std::lock_guard lock(mu_);
    const int64_t memFirst = count_ - static_cast<int64_t>(lines_.size());
    const int64_t first = std::max<int64_t>(0, count_ - static_cast<int64_t>(n));
    const int64_t fromMemory = std::max(first, memFirst);
    if (first < fileLines_ && first < memFirst) {
      path = path_;
      want = std::min(memFirst, fileLines_) - first;
      offset = offsets_[static_cast<size_t>(first / kOffsetEvery)];
      skip = first % kOffsetEvery;
    }
    out.assign(lines_.begin() + (fromMemory - memFirst), lines_.end());
  }
  if (want == 0) return out;
  // Read after the lock is left, as from() does.
  std::vector<OutputLine> older = readLines(path, offset, skip, want);
  older.insert(older.end(), std::make_move_iterator(out.begin()),
               std::make_move_iterator(out.end()));
  return older;
}

std::pair<size_t, size_t> OutputLog::shrinkWindow(size_t keepLines, size_t keepBytes) {
  std::lock_guard lock(mu_);
  const size_t before = lineBytes_;
  while (!lines_.empty() && (lines_.size() > keepLines || lineBytes_ > keepBytes) &&
         count_ - static_cast<int64_t>(lines_.size()) < fileLines_) {
    popLocked();
  }
  // The deque keeps the index of its blocks as large as it once was.
  if (lineBytes_ < before) lines_.shrink_to_fit();
  return {before, lineBytes_};
}

size_t OutputLog::windowBytes() const {
  std::lock_guard lock(mu_);
  return lineBytes_;
}

size_t OutputLog::windowLines() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

int64_t OutputLog::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace base
