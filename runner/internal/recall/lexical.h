#pragma once

// The lexical index: BM25 over the exact and the folded keys of each chunk's tokens.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/recall/text.h"

namespace runner::recall {

// One search result before fusion.
struct Hit {
  recall::Chunk Chunk;
  int Rank = 0;  // 1 for the best hit of its list
  double Score = 0;
};

// Interned byte strings: each distinct key gets the next id from 0, its bytes kept in one block.
class TermTable {
 public:
  // The key's id, adding it when new; `fresh` tells which.
  uint32_t intern(std::string_view key, bool& fresh);
  // The key's id, or kNone.
  uint32_t find(std::string_view key) const;
  std::string_view at(uint32_t id) const {
    return {bytes_.data() + offsets_[id], offsets_[id + 1] - offsets_[id]};
  }
  size_t size() const { return offsets_.size() - 1; }

  static constexpr uint32_t kNone = 0xffffffffu;

 private:
  void grow();
  std::string bytes_;
  std::vector<size_t> offsets_{0};
  std::vector<uint32_t> slots_;   // id + 1, 0 for an empty slot
  std::vector<uint32_t> hashes_;  // per id
};

// Calls emit with each token of text as Tokens gives it, lower-cased into a reused buffer.
void eachToken(std::string_view text, std::string& buf, void (*emit)(void*, std::string_view),
               void* ctx);

// Tokens(text).size(), without building the tokens.
size_t TokenCount(std::string_view text);

// Built once over a chunk list and only read afterwards; any number of searches may run on one
// at the same time. Per column (exact keys, folded keys) an inverted index: the interned keys
// and, per key, the chunks holding it in position order with the key's count in each.
class Lexical {
 public:
  Lexical(const Lexical&) = delete;
  Lexical& operator=(const Lexical&) = delete;

  // The best k chunks for the query, ranked 1..k; none for an empty index or query, or k < 1.
  std::vector<Hit> Search(std::string_view query, int k) const;

  const std::vector<recall::Chunk>& chunks() const { return *chunks_; }

  struct Column {
    TermTable terms;
    std::vector<uint32_t> start;  // per key: its first posting; one more at the end
    std::vector<uint32_t> docs;   // chunk positions
    std::vector<uint32_t> tf;     // the key's count in that chunk
  };

 private:
  explicit Lexical(std::shared_ptr<const std::vector<recall::Chunk>> chunks);
  friend std::shared_ptr<const Lexical> NewLexical(
      std::shared_ptr<const std::vector<recall::Chunk>> chunks);

  std::shared_ptr<const std::vector<recall::Chunk>> chunks_;
  Column cols_[2];
  std::vector<double> norms_;  // per chunk: BM25's length term, 1.2 (0.25 + 0.75 L / A)
  double rows_ = 0;
  double avg_ = 1;
};

std::shared_ptr<const Lexical> NewLexical(std::shared_ptr<const std::vector<Chunk>> chunks);
std::shared_ptr<const Lexical> NewLexical(std::vector<Chunk> chunks);

// The BM25 contribution (k1 1.2, b 0.75) of one term key with document frequency n among N
// chunks, found tf times in a chunk of L exact tokens, the mean length being A (at least 1).
double accumulate(double n, double N, double tf, double L, double A, double weight);

}  // namespace runner::recall
