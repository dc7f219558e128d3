#pragma once

// The assistant memory's file, memory.jsonl: appended one line at a time and read back whole, or
// one entry by its id.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/lines.h"
#include "runner/internal/memory/entry.h"

namespace runner::memory {

// The longest line the reader takes; longer ones are skipped.
inline constexpr size_t kMaxLine = 4u << 20;

class Store {
 public:
  virtual ~Store() = default;
  // The entry as stored.
  virtual base::Result<Entry> Append(const Entry& e) = 0;
  // All entries in file order; with limit > 0 only the last that many.
  virtual base::Result<std::vector<Entry>> List(int limit) = 0;
  // The first entry with this id; none when there is none.
  virtual base::Result<std::optional<Entry>> Find(const std::string& id);
};

class FileStore : public Store {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // One line in one append-mode write; not synced.
  base::Result<Entry> Append(const Entry& e) override;
  // Lines of both writers; lines that are not entries, and lines over kMaxLine, are skipped.
  base::Result<std::vector<Entry>> List(int limit) override;
  // Through an index of where each id's first line is, brought up to date by reading only the
  // lines appended since the last look, by either writer.
  base::Result<std::optional<Entry>> Find(const std::string& id) override;

  const std::string& path() const { return path_; }

 private:
  // Under mu_.
  base::Status refreshLocked();

  std::mutex mu_;
  std::string path_;
  // Where the line at (offset, length) holds `id`; false when it does not or cannot be read.
  bool lineHolds(const std::pair<int64_t, uint32_t>& at, std::string_view id) const;

  // How far the index was read, and each id's first line (offset, length) under the id's hash:
  // a large file's ids would take more memory than the rest of the index, and ids that share a
  // hash are told apart by their lines.
  base::LineCursor cursor_;
  std::unordered_multimap<uint64_t, std::pair<int64_t, uint32_t>> firstAt_;
};

// Makes the file's folder (0700) and gives a store on the path; the file is not touched.
base::Result<std::shared_ptr<FileStore>> OpenFile(const std::string& path);

}  // namespace runner::memory
