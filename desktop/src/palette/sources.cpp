#include "desktop/src/palette/sources.h"

#include "desktop/src/palette/app_source.h"
#include "desktop/src/palette/clip_source.h"
#include "desktop/src/palette/mox_source.h"
#include "desktop/src/palette/project_sources.h"
#include "desktop/src/palette/term_source.h"

namespace desktop::palette {

std::shared_ptr<const PaletteSource> make_palette_source(std::string_view name) {
  if (name == "app") return std::make_shared<AppSource>();
  if (name == "workspace") return std::make_shared<WorkspaceSource>();
  if (name == "mox") return std::make_shared<MoxSource>();
  if (name == "memory") return std::make_shared<MemorySource>();
  if (name == "clip") return std::make_shared<ClipSource>();
  if (name == "term") return std::make_shared<TermSource>();
  return nullptr;
}

}  // namespace desktop::palette
