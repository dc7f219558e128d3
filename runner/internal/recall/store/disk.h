#pragma once

// The recall index on disk: manifest.json, chunks.jsonl and vectors.f32 in one folder. The files
// copy workspace sources, memory and cloud items, so they are private to their owner.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "runner/internal/recall/service.h"

namespace runner::recall::store {

using recall::Manifest;

// The manifest as the file holds it: keys in their order, "doc_hashes" sorted, two-space indent,
// a final newline.
std::string encodeManifest(const Manifest& m);
// A chunk as one line of chunks.jsonl, with its newline.
std::string encodeChunk(const Chunk& c);

class Disk final : public recall::Store {
 public:
  explicit Disk(std::string dir) : dir_(std::move(dir)) {}

  base::Result<Stored> Load() override;
  base::Status Save(const std::vector<Chunk>& chunks, const std::shared_ptr<const Vectors>& vectors,
                    const Manifest& manifest) override;

  base::Result<std::vector<Chunk>> loadChunks();
  std::shared_ptr<const Vectors> loadVectors(const Manifest& m, size_t chunks);

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace runner::recall::store
