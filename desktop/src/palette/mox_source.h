#pragma once

// The source "mox": whatever is typed becomes a question for MOX, a note or a board task.

#include <string>

#include "desktop/src/palette/palette_item.h"

namespace desktop::palette {

// UTF-8 bytes with ASCII letters, digits and "-" "." "_" "~" kept and every other byte as "%XX"
// (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

class MoxSource : public PaletteSource {
 public:
  std::string_view name() const override { return "mox"; }
  // The three pinned rows for a non-empty query, none for an empty one.
  std::vector<PaletteItem> items(const PaletteContext& ctx, std::string_view query) const override;
  // Works on the query typed at run time.
  PaletteOutcome run(const PaletteContext& ctx, std::string_view key, std::string_view query,
                     bool alt) const override;
};

}  // namespace desktop::palette
