#pragma once

// The companion's plain list of remembered facts. By default it shares memory.jsonl with the
// assistant memory: each writes its own line and reads the other's.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace runner::companion {

// The longest line the reader takes; longer ones are skipped, so Append refuses them.
inline constexpr size_t kMaxMemoryLine = 1u << 20;
inline const base::ErrorKind ErrFactTooLong{"the fact is longer than the memory's 1 MiB line"};

struct MemoryEntry {
  std::string ID;  // "mem-" and 24 hex digits
  std::string OrgTag;
  std::string Kind;
  std::string Fact;
  std::string Source;
  base::SysTime LearnedAt{};
};

// The line and answer form, every member written.
base::json::Value toJSON(const MemoryEntry& e);
// An entry from one line of either writer; none for a line that is not one.
std::optional<MemoryEntry> parseMemoryLine(std::string_view line);

struct MemoryQuery {
  std::string Kind;                   // exact; empty for any
  std::optional<base::SysTime> From;  // none for no lower bound
  int Limit = 0;                      // <= 0 means 100
};

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;
  // The entry as written, with its new id and time.
  virtual base::Result<MemoryEntry> Append(MemoryEntry e) = 0;
  // The matching entries, newest first.
  virtual base::Result<std::vector<MemoryEntry>> List(const MemoryQuery& q) = 0;
};

class FileMemory : public MemoryStore {
 public:
  explicit FileMemory(std::string path) : path_(std::move(path)) {}
  FileMemory(const FileMemory&) = delete;
  FileMemory& operator=(const FileMemory&) = delete;

  // One line in one append-mode write, flushed to disk before it answers.
  base::Result<MemoryEntry> Append(MemoryEntry e) override;
  base::Result<std::vector<MemoryEntry>> List(const MemoryQuery& q) override;

  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
};

// memory.jsonl in the folder .vemora of `home`, given by the caller; empty means there is none.
base::Result<std::string> DefaultMemoryPath(std::string_view home);
// Makes the file's folder (0700) and gives a store on the path; the file is not touched.
base::Result<std::shared_ptr<FileMemory>> OpenFileMemory(const std::string& path);

// "mem-" and 12 random bytes in hex; the time in nanoseconds when there is no randomness.
std::string newMemoryID();

}  // namespace runner::companion
