#include "runner/internal/recall/vectors.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace runner::recall {
namespace {

// A fresh row of exactly `dim` floats, normalised.
void appendNormal(std::vector<float>& out, std::span<const float> row, int dim) {
  size_t start = out.size();
  size_t n = std::min(row.size(), static_cast<size_t>(dim));
  out.insert(out.end(), row.begin(), row.begin() + static_cast<std::ptrdiff_t>(n));
  out.resize(start + static_cast<size_t>(dim), 0.0f);
  float sum = 0;
  for (size_t i = start; i < out.size(); ++i) sum += out[i] * out[i];
  float norm = std::sqrt(sum);
  if (norm != 0) {
    for (size_t i = start; i < out.size(); ++i) out[i] /= norm;
  }
}

}  // namespace

std::shared_ptr<const Vectors> NewVectors(int dim, const std::vector<std::vector<float>>& rows) {
  if (dim <= 0) return std::make_shared<const Vectors>(dim, std::vector<float>{});
  std::vector<float> data;
  data.reserve(static_cast<size_t>(dim) * rows.size());
  for (const auto& r : rows) appendNormal(data, r, dim);
  return std::make_shared<const Vectors>(dim, std::move(data));
}

std::vector<VecHit> Vectors::Search(std::span<const float> query, int k) const {
  std::vector<VecHit> out;
  int rows = Len();
  if (rows == 0 || k < 1) return out;
  std::vector<float> q;
  q.reserve(static_cast<size_t>(dim_));
  appendNormal(q, query, dim_);
  out.resize(static_cast<size_t>(rows));
  const float* p = data_.data();
  for (int r = 0; r < rows; ++r, p += dim_) {
    float dot = 0;
    for (int i = 0; i < dim_; ++i) dot += p[i] * q[static_cast<size_t>(i)];
    out[static_cast<size_t>(r)] = VecHit{r, dot};
  }
  auto better = [](const VecHit& a, const VecHit& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Index < b.Index;
  };
  size_t keep = std::min(out.size(), static_cast<size_t>(k));
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(),
                    better);
  out.resize(keep);
  return out;
}

base::Status Vectors::Encode(const ByteWriter& w) const {
  for (float f : data_) {
    uint32_t bits = std::bit_cast<uint32_t>(f);
    char b[4] = {static_cast<char>(bits & 0xff), static_cast<char>((bits >> 8) & 0xff),
                 static_cast<char>((bits >> 16) & 0xff), static_cast<char>((bits >> 24) & 0xff)};
    if (auto st = w(std::string_view(b, 4)); !st) {
      return base::fail(base::wrapf(st.error(), "write vectors: {}"));
    }
  }
  return {};
}

base::Result<Vectors> ReadVectors(std::string_view bytes, int dim) {
  if (dim <= 0) return base::fail(base::errorf("vectors: dim is {}", dim));
  if (bytes.size() % (static_cast<size_t>(dim) * 4) != 0) {
    return base::fail(
        base::errorf("vectors file is {} bytes, not a multiple of dim {}", bytes.size(), dim));
  }
  std::vector<float> data(bytes.size() / 4);
  for (size_t i = 0; i < data.size(); ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + i * 4);
    uint32_t bits = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                    (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    data[i] = std::bit_cast<float>(bits);
  }
  return Vectors(dim, std::move(data));
}

}  // namespace runner::recall
