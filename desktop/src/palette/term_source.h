#pragma once

// The source "term": the runner's live shells and agent terminals, those waiting for the user
// first, and a row that opens the terminals to start a new one.

#include <string>

#include "desktop/src/palette/palette_item.h"

namespace desktop::palette {

// "Claude Code", "Codex", "Box", or "Shell" for any other command.
std::string_view shell_label(std::string_view cmd);

class TermSource : public PaletteSource {
 public:
  std::string_view name() const override { return "term"; }
  std::vector<PaletteItem> items(const PaletteContext& ctx, std::string_view query) const override;
  // "open/<scope>/<sid>": the terminals on that shell, or with `alt` the shell ended.
  PaletteOutcome run(const PaletteContext& ctx, std::string_view key, std::string_view query,
                     bool alt) const override;
};

}  // namespace desktop::palette
