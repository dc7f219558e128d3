#pragma once

// The source "clip": saving the clipboard, clearing the in-memory history and copying an entry
// of it back; and the one-line title of a longer text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/palette/palette_item.h"

namespace desktop::palette {

// text on one line: runs of Unicode white space become one space, none at either end; longer
// than `limit` characters, it is cut to limit - 1 of them and "…".
std::string preview_line(std::string_view text, size_t limit);

// A row number after "paste/" or "copy/": an optional "+" and decimal digits only; none for
// anything else or a value past the machine's word.
std::optional<size_t> parse_row_index(std::string_view digits);

class ClipSource : public PaletteSource {
 public:
  std::string_view name() const override { return "clip"; }
  // Entry rows only while a query is typed; the query's text itself is not looked at.
  std::vector<PaletteItem> items(const PaletteContext& ctx, std::string_view query) const override;
  PaletteOutcome run(const PaletteContext& ctx, std::string_view key, std::string_view query,
                     bool alt) const override;
};

}  // namespace desktop::palette
