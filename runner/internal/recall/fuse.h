#pragma once

// Joining the lexical and the vector hit lists by reciprocal-rank fusion under a token budget.

#include <vector>

#include "runner/internal/recall/lexical.h"

namespace runner::recall {

// A value of zero or less selects the default: 6 chunks, 2000 tokens, 2 chunks per document.
struct FuseOpts {
  int Limit = 0;
  int MaxTokens = 0;
  int PerDoc = 0;
};

// The answer of a search.
struct Result {
  std::vector<recall::Chunk> Chunks;  // best first
  int Tokens = 0;                     // the token estimate of those chunks
  bool Vector = false;                // the vector list had a candidate
};

Result Fuse(const std::vector<Hit>& lexical, const std::vector<Hit>& vector, int limit, int budget,
            int perDoc);

}  // namespace runner::recall
