#pragma once

// The work journal's file, journal.jsonl: appended one line at a time, never rewritten, and read
// back newest first, filtered, or folded to the latest version of each event. The fold keeps an
// index of where each event's latest line is, built in one pass over the file and brought up to
// date by reading only what was appended since.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/lines.h"
#include "runner/internal/journal/event.h"
#include "runner/internal/journal/fold_index.h"

namespace runner::journal {

// The longest line the readers take; longer ones are skipped, so Append refuses them.
inline constexpr size_t kMaxLine = 2u << 20;

// What the server and flow runs hold of the journal.
class Journal {
 public:
  virtual ~Journal() = default;
  virtual base::Status Append(const Event& e) = 0;
  virtual base::Result<std::vector<Event>> Fold(const Query& q) = 0;
  virtual base::Result<std::vector<Event>> List(const Query& q) = 0;
};

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  // Validates the event and appends it as one line in one write, flushed to disk. A refused
  // event writes nothing.
  base::Status Append(const Event& e);
  // The matching lines in file order, at most the last Limit.
  base::Result<std::vector<Event>> List(const Query& q);
  // The latest version of each id at the place of its first, filtered, at most the last Limit.
  base::Result<std::vector<Event>> Fold(const Query& q);
  // The latest version of the event with exactly this id; none for a blank id.
  base::Result<std::optional<Event>> ByID(const std::string& id);

  // Ids the fold index holds; for tests.
  size_t indexedIds() {
    std::lock_guard lk(indexMu_);
    return index_.size();
  }

 private:
  // Reads what was appended since the last time into the index (all of it for a new file).
  base::Status refreshLocked();
  // The first part of refreshLocked: a long stretch of new lines, read by `readers` threads.
  base::Status readSideBySideLocked(size_t readers);

  // Appends one at a time; readers never take it.
  std::mutex mu_;
  std::string path_;
  std::mutex indexMu_;
  base::LineCursor cursor_;
  FoldIndex index_;
};

bool match(const Event& e, const Query& q);
// Keeps the last n events (500 when n <= 0).
void limit(std::vector<Event>& events, int64_t n);

// journal.jsonl in the folder .vemora of `home`, given by the caller; empty means there is none.
base::Result<std::string> DefaultPath(std::string_view home);
// Makes the file's folder (0700) and gives a store on the path; reads nothing.
base::Result<std::shared_ptr<Store>> Open(const std::string& path);

}  // namespace runner::journal
