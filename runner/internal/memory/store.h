#pragma once

// The assistant memory's file, memory.jsonl: appended one line at a time and read back whole.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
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

  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
};

// Makes the file's folder (0700) and gives a store on the path; the file is not touched.
base::Result<std::shared_ptr<FileStore>> OpenFile(const std::string& path);

}  // namespace runner::memory
