#pragma once

// The in-memory table of embedding vectors, one row per chunk, and its byte form.

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace runner::recall {

// One result of a vector search.
struct VecHit {
  int Index = 0;  // the row
  float Score = 0;
};

// Receives the bytes of Encode; an error ends the encoding.
using ByteWriter = std::function<base::Status(std::string_view)>;

// Never changed once made, so any number of searches may share one.
class Vectors {
 public:
  Vectors() = default;
  Vectors(int dim, std::vector<float> data) : dim_(dim), data_(std::move(data)) {}

  int Len() const {
    return dim_ > 0 ? static_cast<int>(data_.size() / static_cast<size_t>(dim_)) : 0;
  }
  int Dim() const { return dim_; }
  std::span<const float> row(int i) const {
    return {data_.data() + static_cast<size_t>(i) * static_cast<size_t>(dim_),
            static_cast<size_t>(dim_)};
  }

  // The k rows most similar to the query (cosine), best first; equal scores by lower row.
  std::vector<VecHit> Search(std::span<const float> query, int k) const;

  // Every float in order as 4 little-endian bytes.
  base::Status Encode(const ByteWriter& w) const;

 private:
  int dim_ = 0;
  std::vector<float> data_;
};

// Rows padded or cut to `dim` and scaled to length 1 (an all-zero row stays zero).
std::shared_ptr<const Vectors> NewVectors(int dim, const std::vector<std::vector<float>>& rows);

// Rows of `dim` little-endian floats, taken as they are stored.
base::Result<Vectors> ReadVectors(std::string_view bytes, int dim);

// Len of a table that may be absent.
inline int rowsOf(const std::shared_ptr<const Vectors>& v) { return v ? v->Len() : 0; }

}  // namespace runner::recall
