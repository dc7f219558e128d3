#include "desktop/src/palette/soon_source.h"

#include <string>

namespace desktop::palette {

const std::vector<ComingFeature>& coming_features() {
  static const std::vector<ComingFeature> table = {
      {"goto-block",
       "Go to block",
       "Needs the canvas goto contract from the IDE — not in v1",
       {"block", "node", "canvas", "goto", "jump"}},
      {"run-graph",
       "Run a graph",
       "Needs the local node to list runnable graphs — not in v1",
       {"run", "graph", "execute", "start", "flow"}},
      {"search-files",
       "Search files",
       "Needs a local index; an mdfind wrapper would rank badly — not in v1",
       {"file", "files", "search", "find", "open"}},
      {"browser",
       "Browser tabs & actions",
       "Ships with the Vemora browser extension — not in v1",
       {"browser", "tab", "tabs", "chrome", "safari", "url"}},
  };
  return table;
}

std::vector<PaletteItem> soon_items(const std::vector<ComingFeature>& features) {
  std::vector<PaletteItem> out;
  out.reserve(features.size());
  for (const auto& f : features) {
    PaletteItem item =
        new_palette_item(std::string(f.id), std::string(f.title), std::string(kSoonGroup), "·");
    item.subtitle = std::string(f.note);
    item.keywords.assign(f.keywords.begin(), f.keywords.end());
    item.boost = -40;
    item.runnable = false;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<PaletteItem> SoonSource::items(const PaletteContext&, std::string_view query) const {
  if (query.empty()) return {};
  return soon_items(coming_features());
}

PaletteOutcome SoonSource::run(const PaletteContext&, std::string_view key, std::string_view,
                               bool) const {
  for (const auto& f : coming_features()) {
    if (f.id == key) return outcome_message(std::string(f.note));
  }
  return outcome_message(std::string(kSoonGroup));
}

}  // namespace desktop::palette
