#include "desktop/src/palette/rank.h"

#include <algorithm>

#include "base/strings.h"
#include "desktop/src/palette/fuzzy.h"

namespace desktop::palette {

namespace {

// Up to this many hits are sorted by insertion, longer lists by a stable merge sort.
constexpr size_t kInsertionSortLimit = 20;

// A keyword match stands behind a title match of the same strength.
constexpr int32_t kKeywordPenalty = 30;

bool ranks_before(const PaletteHit& a, const PaletteHit& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.title.size() != b.title.size()) return a.title.size() < b.title.size();
  return a.title < b.title;  // std::string compares bytes as unsigned char
}

void sort_hits(std::vector<PaletteHit>& hits) {
  if (hits.size() > kInsertionSortLimit) {
    std::stable_sort(hits.begin(), hits.end(), ranks_before);
    return;
  }
  for (size_t i = 1; i < hits.size(); ++i) {
    for (size_t j = i; j > 0 && ranks_before(hits[j], hits[j - 1]); --j) {
      std::swap(hits[j], hits[j - 1]);
    }
  }
}

// The item's match: its title's, or a better keyword's without positions; none to skip it.
std::optional<FuzzyMatch> match_item(const PaletteItem& item, std::string_view q) {
  if (item.pinned) return FuzzyMatch{};
  std::optional<FuzzyMatch> m = fuzzy_score(q, item.title);
  for (const auto& keyword : item.keywords) {
    auto k = fuzzy_score(q, keyword);
    if (!k) continue;
    int32_t candidate = k->score - kKeywordPenalty;
    if (!m || m->score < candidate) m = FuzzyMatch{{}, candidate};
  }
  // Tested before the boost: a boost neither rescues a weak match nor sinks a good one.
  if (!m || m->score < 0) return std::nullopt;
  return m;
}

}  // namespace

std::vector<PaletteHit> palette_rank(const PaletteRegistry& registry, const PaletteContext& ctx,
                                     std::string_view query) {
  std::string_view q = base::trimUnicodeView(query);
  std::vector<PaletteHit> hits;
  for (const auto& source : registry) {
    if (!source) continue;
    for (auto& item : source->items(ctx, q)) {
      if (q.empty() && !item.runnable) continue;
      auto m = match_item(item, q);
      if (!m) continue;
      PaletteHit hit;
      hit.id = std::string(source->name()) + ":" + item.key;
      hit.title = std::move(item.title);
      hit.subtitle = std::move(item.subtitle);
      hit.glyph = std::move(item.glyph);
      hit.group = std::move(item.group);
      hit.altLabel = std::move(item.altLabel);
      hit.runnable = item.runnable;
      hit.positions = std::move(m->positions);
      hit.score =
          static_cast<int32_t>(static_cast<uint32_t>(m->score) + static_cast<uint32_t>(item.boost));
      hits.push_back(std::move(hit));
    }
  }
  sort_hits(hits);
  return hits;
}

std::vector<PaletteShelf> count_shelves(const std::vector<PaletteHit>& ranked) {
  std::vector<PaletteShelf> shelves;
  for (const auto& hit : ranked) {
    auto it = std::ranges::find(shelves, hit.group, &PaletteShelf::name);
    if (it != shelves.end()) {
      ++it->count;
    } else {
      shelves.push_back({hit.group, 1});
    }
  }
  return shelves;
}

PaletteStatus palette_status(const PaletteRegistry& registry, const PaletteContext& ctx,
                             std::string_view query, const std::optional<std::string>& shelf,
                             std::string hotkey) {
  std::vector<PaletteHit> ranked = palette_rank(registry, ctx, query);
  PaletteStatus status;
  status.shelves = count_shelves(ranked);
  std::vector<PaletteHit> kept;
  for (auto& hit : ranked) {
    if (kept.size() == kPaletteHitLimit) break;
    if (shelf && !shelf->empty() && hit.group != *shelf) continue;
    kept.push_back(std::move(hit));
  }
  // Group by group in order of each group's first hit; within a group the ranked order stays.
  std::vector<std::string> groups;
  std::vector<size_t> place;
  for (const auto& hit : kept) {
    auto it = std::ranges::find(groups, hit.group);
    place.push_back(static_cast<size_t>(it - groups.begin()));
    if (it == groups.end()) groups.push_back(hit.group);
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    for (size_t i = 0; i < kept.size(); ++i) {
      if (place[i] == g) status.hits.push_back(std::move(kept[i]));
    }
  }
  status.hotkey = std::move(hotkey);
  status.clipCount = static_cast<uint32_t>(ctx.clips.size());
  status.clipLimit = ctx.clip_limit;
  return status;
}

PaletteOutcome choose_palette_outcome(const PaletteRegistry& registry, const PaletteContext& ctx,
                                      std::string_view id, std::string_view query, bool alt) {
  size_t colon = id.find(':');
  if (colon == std::string_view::npos) return outcome_message("Malformed command");
  std::string_view name = id.substr(0, colon);
  for (const auto& source : registry) {
    if (source && source->name() == name) {
      return source->run(ctx, id.substr(colon + 1), base::trimUnicodeView(query), alt);
    }
  }
  return outcome_message("Unknown command source");
}

}  // namespace desktop::palette
