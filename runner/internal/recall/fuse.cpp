#include "runner/internal/recall/fuse.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace runner::recall {

Result Fuse(const std::vector<Hit>& lexical, const std::vector<Hit>& vector, int limit, int budget,
            int perDoc) {
  if (limit <= 0) limit = 6;
  if (budget <= 0) budget = 2000;
  if (perDoc <= 0) perDoc = 2;
  struct Fused {
    double score = 0;
    const recall::Chunk* chunk = nullptr;
  };
  std::unordered_map<std::string_view, Fused> byKey;
  for (const auto* list : {&lexical, &vector}) {
    for (const auto& h : *list) {
      Fused& f = byKey[h.Chunk.Key];
      f.score += 1.0 / (60.0 + h.Rank);
      f.chunk = &h.Chunk;
    }
  }
  std::vector<std::pair<std::string_view, Fused>> order(byKey.begin(), byKey.end());
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second.score != b.second.score) return a.second.score > b.second.score;
    return a.first < b.first;
  });
  Result out;
  out.Vector = !vector.empty();
  std::unordered_map<std::string_view, int> perDocCount;
  for (const auto& [key, f] : order) {
    if (static_cast<int>(out.Chunks.size()) >= limit) break;
    int& taken = perDocCount[f.chunk->DocID];
    if (taken >= perDoc) continue;
    int cost = static_cast<int>(static_cast<double>(TokenCount(f.chunk->Text)) * 1.3);
    if (!out.Chunks.empty() && out.Tokens + cost > budget) continue;
    out.Chunks.push_back(*f.chunk);
    out.Tokens += cost;
    ++taken;
  }
  return out;
}

}  // namespace runner::recall
