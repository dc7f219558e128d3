#pragma once

// The source "soon": rows for features this version does not have, so that a search naming one
// finds a row that says so instead of nothing.

#include <string_view>
#include <vector>

#include "desktop/src/palette/palette_item.h"

namespace desktop::palette {

struct ComingFeature {
  std::string_view id;
  std::string_view title;
  std::string_view note;
  std::vector<std::string_view> keywords;
};

inline constexpr std::string_view kSoonGroup = "Not in v1 yet";

// The four coming features, in their fixed order.
const std::vector<ComingFeature>& coming_features();

// One row per feature, in table order: never runnable, ranked 40 below real rows.
std::vector<PaletteItem> soon_items(const std::vector<ComingFeature>& features);

class SoonSource : public PaletteSource {
 public:
  std::string_view name() const override { return "soon"; }
  // Nothing for an empty query: the coming features never fill the first screen.
  std::vector<PaletteItem> items(const PaletteContext& ctx, std::string_view query) const override;
  // The feature's note, or "Not in v1 yet" for a key that names none.
  PaletteOutcome run(const PaletteContext& ctx, std::string_view key, std::string_view query,
                     bool alt) const override;
};

}  // namespace desktop::palette
