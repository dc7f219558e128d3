#pragma once

// The sources "workspace" (the runner's projects: open one in the IDE or show its folder) and
// "memory" (the recent notes of the hosted feed, copied back on a run).

#include <cstdint>

#include "desktop/src/palette/palette_item.h"

namespace desktop::palette {

// Recent projects first, then named ones, then those with generated (UUID-shaped) ids.
int32_t project_boost(const WorkspaceRow& row);

class WorkspaceSource : public PaletteSource {
 public:
  std::string_view name() const override { return "workspace"; }
  // One row per project, or the single information row "none" when there is none.
  std::vector<PaletteItem> items(const PaletteContext& ctx, std::string_view query) const override;
  // "open/<id>": the IDE on that project, or with `alt` its folder.
  PaletteOutcome run(const PaletteContext& ctx, std::string_view key, std::string_view query,
                     bool alt) const override;
};

class MemorySource : public PaletteSource {
 public:
  std::string_view name() const override { return "memory"; }
  std::vector<PaletteItem> items(const PaletteContext& ctx, std::string_view query) const override;
  // "copy/<i>": note i of the run's snapshot, whole.
  PaletteOutcome run(const PaletteContext& ctx, std::string_view key, std::string_view query,
                     bool alt) const override;
};

}  // namespace desktop::palette
