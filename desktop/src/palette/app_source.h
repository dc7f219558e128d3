#pragma once

// The source "app": the program's own actions, two of them worded after the moment's state.

#include "desktop/src/palette/palette_item.h"

namespace desktop::palette {

class AppSource : public PaletteSource {
 public:
  std::string_view name() const override { return "app"; }
  // The same six rows for every query.
  std::vector<PaletteItem> items(const PaletteContext& ctx, std::string_view query) const override;
  // "toggle-window" follows the run's own snapshot, not the row that was shown.
  PaletteOutcome run(const PaletteContext& ctx, std::string_view key, std::string_view query,
                     bool alt) const override;
};

}  // namespace desktop::palette
