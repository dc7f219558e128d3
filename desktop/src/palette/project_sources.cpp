#include "desktop/src/palette/project_sources.h"

#include <algorithm>
#include <string>

#include "base/strings.h"
#include "desktop/src/palette/clip_source.h"

namespace desktop::palette {

namespace {

const std::vector<std::string>& projectKeywords() {
  static const std::vector<std::string> words = {"project", "workspace", "repo", "canvas"};
  return words;
}

bool uuidShaped(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !base::isHex(id[i])) return false;
  }
  return true;
}

}  // namespace

int32_t project_boost(const WorkspaceRow& row) {
  if (row.recent) return 22 - 2 * static_cast<int32_t>(std::min<uint32_t>(*row.recent, 7));
  return uuidShaped(row.id) ? 1 : 8;
}

std::vector<PaletteItem> WorkspaceSource::items(const PaletteContext& ctx, std::string_view) const {
  std::vector<PaletteItem> out;
  if (ctx.workspaces.empty()) {
    PaletteItem none = new_palette_item("none", "Local projects", "Projects", "▤");
    none.subtitle = ctx.node_answered
                        ? "No local project on this computer yet — clone one in Vemora first"
                        : "The local node is still starting — projects appear once it answers";
    none.keywords = projectKeywords();
    none.runnable = false;
    out.push_back(std::move(none));
    return out;
  }
  out.reserve(ctx.workspaces.size());
  for (const auto& w : ctx.workspaces) {
    PaletteItem row = new_palette_item("open/" + w.id, w.id, "Projects", "▤");
    row.subtitle = w.branch + " · " + (w.dirty ? "uncommitted changes" : "clean");
    row.keywords = projectKeywords();
    row.altLabel = "Reveal in the file manager";
    row.boost = project_boost(w);
    out.push_back(std::move(row));
  }
  return out;
}

PaletteOutcome WorkspaceSource::run(const PaletteContext& ctx, std::string_view key,
                                    std::string_view, bool alt) const {
  if (key.starts_with("open/")) {
    std::string id(key.substr(5));
    auto it = std::find_if(ctx.workspaces.begin(), ctx.workspaces.end(),
                           [&](const WorkspaceRow& w) { return w.id == id; });
    if (it == ctx.workspaces.end()) return outcome_message("Project " + id + " is no longer there");
    if (!alt) {
      return outcome_with_action(action::OpenIde{"open=workspace:" + id},
                                 "Opening " + id + " in Vemora");
    }
    std::string folder = it->path;
    if (folder.empty()) {
      if (ctx.workspaces_dir.empty()) {
        return outcome_message("This computer has no workspaces directory yet");
      }
      std::string_view root = ctx.workspaces_dir;
      while (root.ends_with('/')) root.remove_suffix(1);
      folder = std::string(root) + "/" + id;
    }
    return outcome_with_action(action::Reveal{std::move(folder)}, "Revealed " + id);
  }
  if (key == "none") {
    return outcome_message(ctx.node_answered ? "Nothing to open yet — clone a project first"
                                             : "The local node has not answered yet");
  }
  return outcome_message("Unknown project command");
}

std::vector<PaletteItem> MemorySource::items(const PaletteContext& ctx, std::string_view) const {
  std::vector<PaletteItem> out;
  out.reserve(ctx.notes.size());
  for (size_t i = 0; i < ctx.notes.size(); ++i) {
    const NoteRow& note = ctx.notes[i];
    PaletteItem row =
        new_palette_item("copy/" + std::to_string(i), preview_line(note.text, 72), "Memory", "✎");
    row.subtitle = note.when.empty() ? "your note" : "your note · " + note.when;
    row.keywords = {"note", "memory", "remember"};
    // Clamped so that no list length can overflow the 32-bit boost.
    row.boost = -6 - static_cast<int32_t>(std::min<size_t>(i, INT32_MAX - 6));
    out.push_back(std::move(row));
  }
  return out;
}

PaletteOutcome MemorySource::run(const PaletteContext& ctx, std::string_view key, std::string_view,
                                 bool) const {
  if (key.size() >= 6 && key.starts_with("copy/")) {
    auto i = parse_row_index(key.substr(5));
    if (!i) return outcome_message("Unknown memory command");
    if (*i < ctx.notes.size()) {
      return outcome_with_action(action::CopyText{ctx.notes[*i].text}, "Copied the note");
    }
    return outcome_message("That note is no longer in the feed");
  }
  return outcome_message("Unknown memory command");
}

}  // namespace desktop::palette
