#pragma once

// The palette's engine between its page and its sources: every row of every source scored
// against the query and sorted, the page's shelf filter and cap, and the source that runs a
// chosen hit.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/palette/palette_item.h"

namespace desktop::palette {

using PaletteRegistry = std::vector<std::shared_ptr<const PaletteSource>>;

// The most hits one search answers.
inline constexpr size_t kPaletteHitLimit = 9;

// Every row that matches `query` (trimmed of Unicode white space), best first; equal hits keep
// the registry's order and each source's own.
std::vector<PaletteHit> palette_rank(const PaletteRegistry& registry, const PaletteContext& ctx,
                                     std::string_view query);

// The groups of `ranked` in order of first appearance, with how many hits each holds.
std::vector<PaletteShelf> count_shelves(const std::vector<PaletteHit>& ranked);

// The search answer: shelves over the whole ranked list, then the shelf filter (none or "" keeps
// all), the first nine, listed group by group in order of each group's first hit.
PaletteStatus palette_status(const PaletteRegistry& registry, const PaletteContext& ctx,
                             std::string_view query, const std::optional<std::string>& shelf,
                             std::string hotkey);

// What the source named before the first ":" of `id` answers for the rest; a message when the
// id has no ":" or no source has that name (compared exactly).
PaletteOutcome choose_palette_outcome(const PaletteRegistry& registry, const PaletteContext& ctx,
                                      std::string_view id, std::string_view query, bool alt);

}  // namespace desktop::palette
