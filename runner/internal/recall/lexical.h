#pragma once

// The lexical index: BM25 over the exact and the folded keys of each chunk's tokens.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runner/internal/recall/text.h"

namespace runner::recall {

// One search result before fusion.
struct Hit {
  recall::Chunk Chunk;
  int Rank = 0;  // 1 for the best hit of its list
  double Score = 0;
};

// Built once over a chunk list and only read afterwards; any number of searches may run on one
// at the same time. The terms live in an in-memory SQLite FTS5 table whose rowid is the chunk's
// position, with one column of exact keys and one of folded keys; searches read it through a
// pool of read-only connections over the same pages.
class Lexical {
 public:
  Lexical(const Lexical&) = delete;
  Lexical& operator=(const Lexical&) = delete;
  ~Lexical();

  // The best k chunks for the query, ranked 1..k; none for an empty index or query, or k < 1.
  std::vector<Hit> Search(std::string_view query, int k) const;

  const std::vector<recall::Chunk>& chunks() const { return *chunks_; }

  // What scoring needs of the whole index: per chunk its number of exact tokens, each key's
  // number of chunks, the number of chunks and the mean length (at least 1).
  struct Shape {
    std::vector<double> lengths;
    // Per column (exact, folded): each key's number of chunks.
    std::unordered_map<std::string, double> docs[2];
    double rows = 0;
    double avg = 1;
  };

 private:
  struct Owner;
  struct Reader;
  explicit Lexical(std::shared_ptr<const std::vector<recall::Chunk>> chunks);
  friend std::shared_ptr<const Lexical> NewLexical(
      std::shared_ptr<const std::vector<recall::Chunk>> chunks);

  std::unique_ptr<Reader> takeReader() const;
  void giveBack(std::unique_ptr<Reader> r) const;

  std::shared_ptr<const std::vector<recall::Chunk>> chunks_;
  Shape shape_;
  // The connection that built the table; it owns the pages the readers map.
  std::unique_ptr<Owner> owner_;
  const unsigned char* pages_ = nullptr;
  long long pagesSize_ = 0;
  mutable std::mutex poolMu_;
  mutable std::vector<std::unique_ptr<Reader>> idle_;
};

std::shared_ptr<const Lexical> NewLexical(std::shared_ptr<const std::vector<Chunk>> chunks);
std::shared_ptr<const Lexical> NewLexical(std::vector<Chunk> chunks);

// The BM25 contribution (k1 1.2, b 0.75) of one term key with document frequency n among N
// chunks, found tf times in a chunk of L exact tokens, the mean length being A (at least 1).
double accumulate(double n, double N, double tf, double L, double A, double weight);

}  // namespace runner::recall
