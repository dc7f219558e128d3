#pragma once

// The work journal's file, journal.jsonl: appended one line at a time, never rewritten, and read
// back whole, filtered, or folded to the latest version of each event.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "runner/internal/journal/event.h"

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

 private:
  // Hands each readable event that matches the query to `take`, in file order.
  base::Status scan(const Query& q, const std::function<void(Event&&)>& take);

  std::mutex mu_;
  std::string path_;
};

bool match(const Event& e, const Query& q);
// Keeps the last n events (500 when n <= 0).
void limit(std::vector<Event>& events, int64_t n);

// journal.jsonl in the folder .vemora of `home`, given by the caller; empty means there is none.
base::Result<std::string> DefaultPath(std::string_view home);
// Makes the file's folder (0700) and gives a store on the path; reads nothing.
base::Result<std::shared_ptr<Store>> Open(const std::string& path);

}  // namespace runner::journal
