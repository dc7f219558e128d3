#pragma once

// The output of a long run, line by line, as its followers get it: the newest lines stay in
// memory, and the whole output, up to a byte cap, goes to a file of the log's own, from which a
// follower that fell behind is replayed, so every follower, early or late, gets every line in
// order. When the cap is reached, or the file cannot be written, a notice takes the next line
// number and is the last line any follower gets; later lines still go to the memory window, for
// those who only look at the newest lines.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// One line, shared as it was printed: a follower's copy costs no allocation.
using OutputLine = std::shared_ptr<const std::string>;

// Part of a log. Lines are numbered from 0 over everything the run printed.
struct OutputLines {
  // The lines numbered `first` to `next` - 1.
  std::vector<OutputLine> lines;
  int64_t first = 0;
  // The line to ask for next: the end of what followers get, or of one part read from the file.
  int64_t next = 0;
  // How many lines followers get so far: with a notice, up to and with it.
  int64_t total = 0;
  // Lines before `first` that can no longer be had: past the memory window, and in no file.
  int64_t dropped = 0;
};

class OutputLog {
 public:
  // How many lines one read from the file hands back.
  static constexpr size_t kReplayLines = 4096;

  // Keeps the newest `keepLines` lines in memory. With a `path`, the file there (made 0600,
  // emptied) takes every line up to `capBytes` bytes of it; it stays when the log goes, until
  // remove(). Without one, or when it cannot be made, the log is the memory window alone.
  OutputLog(size_t keepLines, std::string path, int64_t capBytes);
  ~OutputLog();
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  void append(std::string line);
  // No more lines go to the file; what it holds is still replayed.
  void close();
  // close, and the file goes: a follower behind the window gets nothing more.
  void remove();

  // The lines numbered `since` and later that followers get: from memory, or, for a follower
  // behind the window, the next part from the file.
  OutputLines from(int64_t since) const;
  // The lines of the memory window numbered `since` and later, and the number after the last.
  std::vector<OutputLine> window(int64_t since, int64_t* next) const;
  // The newest `n` lines appended, notices and lines past the cap included: from memory, and
  // read back from the file for those the window no longer holds.
  std::vector<OutputLine> tail(size_t n) const;
  // Every line appended, notices included.
  int64_t count() const;

  // Lets go of the oldest lines of the window that the file holds until the window holds at
  // most `keepLines` lines and `keepBytes` bytes; they are read back from the file from then on.
  // A line no file holds stays: dropping it would lose it. Answers the bytes the window held
  // before and after.
  std::pair<size_t, size_t> shrinkWindow(size_t keepLines, size_t keepBytes);
  // What the lines of the window take in memory, near enough.
  size_t windowBytes() const;
  // How many lines the window holds.
  size_t windowLines() const;

 private:
  void cutLocked(std::string why);
  void pushLocked(OutputLine line);
  void popLocked();

  const size_t keep_;
  const int64_t cap_;
  std::string path_;
  mutable std::mutex mu_;
  int fd_ = -1;
  int64_t bytes_ = 0;
  // Lines in the file, and where every kOffsetEvery-th of them begins.
  int64_t fileLines_ = 0;
  std::vector<int64_t> offsets_;
  std::deque<OutputLine> lines_;
  size_t lineBytes_ = 0;
  int64_t count_ = 0;
  // The number of the notice, and the notice; -1 until the output was cut.
  int64_t cutAt_ = -1;
  OutputLine notice_;
};

}  // namespace base
