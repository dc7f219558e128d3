#pragma once

// The palette's own item sources by name, for the registry.

#include <memory>
#include <string_view>

#include "desktop/src/palette/palette_item.h"

namespace desktop::palette {

// "app", "workspace", "mox", "memory", "clip" or "term"; none for any other name.
std::shared_ptr<const PaletteSource> make_palette_source(std::string_view name);

}  // namespace desktop::palette
