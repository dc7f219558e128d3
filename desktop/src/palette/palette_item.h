#pragma once

// What travels between the palette's sources, its ranking and its page: the candidate row a
// source yields, the ranked row the page receives, what running a row answers, and the snapshot
// every source reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/src/shell/json.h"
#include "desktop/src/shell_watch/shell_watch.h"

namespace desktop::palette {

// One candidate row as a source yields it.
struct PaletteItem {
  std::string key;  // identity inside the source; the hit's id is "<source>:<key>"
  std::string title;
  std::string subtitle;
  std::string glyph;
  std::string group;  // the shelf, compared byte for byte
  std::vector<std::string> keywords;
  std::string altLabel;
  int32_t boost = 0;
  bool pinned = false;
  bool runnable = true;

  bool operator==(const PaletteItem&) const = default;
};

// The key, title, group and glyph given; everything else at its plain value.
PaletteItem new_palette_item(std::string key, std::string title, std::string group,
                             std::string glyph);

// One ranked row as the page receives it.
struct PaletteHit {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string glyph;
  std::string group;
  bool runnable = true;
  std::string altLabel;
  std::vector<uint32_t> positions;
  int32_t score = 0;

  bool operator==(const PaletteHit&) const = default;
};

// The nine members, always present, in this order.
shell::Json to_json(const PaletteHit& hit);

// One group of the ranked list and how many hits it holds.
struct PaletteShelf {
  std::string name;
  uint32_t count = 0;

  bool operator==(const PaletteShelf&) const = default;
};

// {"name", "count"}.
shell::Json to_json(const PaletteShelf& shelf);

// The answer of a search.
struct PaletteStatus {
  std::string hotkey;  // the registered hotkey's label, "" for none
  std::vector<PaletteHit> hits;
  std::vector<PaletteShelf> shelves;  // of the whole ranked list, before the filter and the cap
  uint32_t clipCount = 0;
  uint32_t clipLimit = 0;

  bool operator==(const PaletteStatus&) const = default;
};

// The five members, always present, in this order.
shell::Json to_json(const PaletteStatus& status);

// The work behind a run; the variant index is the action's tag.
namespace action {
struct Nothing {};
struct OpenIde {
  std::optional<std::string> extra;
};
struct ProviderStatus {};
struct ShowWindow {};
struct HideWindow {};
struct Reveal {
  std::string path;
};
struct CopyText {
  std::string text;
};
struct ClearClips {};
struct SaveClip {
  bool secret = false;
};
struct RestartNode {};
struct Note {
  std::string text;
};
struct BoardTask {
  std::string text;
};
struct InstallVoiceModel {};
struct OpenSurface {
  std::string path;
  std::string focus;
};
struct EndShell {
  std::string workspace;
  std::string shell;
};
struct Diagnostics {};
struct Quit {};
}  // namespace action

using PaletteAction =
    std::variant<action::Nothing, action::OpenIde, action::ProviderStatus, action::ShowWindow,
                 action::HideWindow, action::Reveal, action::CopyText, action::ClearClips,
                 action::SaveClip, action::RestartNode, action::Note, action::BoardTask,
                 action::InstallVoiceModel, action::OpenSurface, action::EndShell,
                 action::Diagnostics, action::Quit>;

// What a source answers when one of its rows is run.
struct PaletteOutcome {
  std::string message;
  PaletteAction action;
  bool hide = false;
};

// The action and the message, the palette hidden first.
PaletteOutcome outcome_with_action(PaletteAction action, std::string message);
// A message only: nothing is done and the palette stays.
PaletteOutcome outcome_message(std::string message);

// The answer of a run: `close` only when the palette was hidden for an action that finished
// without a text of its own.
struct PaletteRunAnswer {
  std::string message;
  bool close = false;

  bool operator==(const PaletteRunAnswer&) const = default;
};

// {"message", "close"}.
shell::Json to_json(const PaletteRunAnswer& answer);

struct WorkspaceRow {
  std::string id;
  std::string branch;
  bool dirty = false;
  std::string path;
  std::optional<uint32_t> recent;  // 0 for the most recently active project
};

struct NoteRow {
  std::string text;
  std::string when;  // "Dec 14", or empty
};

// The snapshot handed to every source call of one search or run; sources never reach the live
// caches.
struct PaletteContext {
  std::vector<WorkspaceRow> workspaces;
  std::string workspaces_dir;
  std::vector<std::string> clips;
  std::vector<NoteRow> notes;
  std::vector<shell_watch::LiveShell> sessions;
  std::optional<std::string> voice_model;
  uint32_t clip_limit = 0;
  bool node_answered = false;
  bool main_visible = false;
};

// One item source of the palette. Holds no data of its own.
class PaletteSource {
 public:
  virtual ~PaletteSource() = default;
  // The fixed lower-case name that prefixes the ids of the source's hits.
  virtual std::string_view name() const = 0;
  // `query` is trimmed and may be empty.
  virtual std::vector<PaletteItem> items(const PaletteContext& ctx,
                                         std::string_view query) const = 0;
  // `key` is what follows the first ":" of the hit's id.
  virtual PaletteOutcome run(const PaletteContext& ctx, std::string_view key,
                             std::string_view query, bool alt) const = 0;
};

}  // namespace desktop::palette
