#include "desktop/src/palette/mox_source.h"

#include "base/url.h"

namespace desktop::palette {

namespace {

PaletteItem moxRow(std::string key, std::string title, std::string glyph, std::string subtitle,
                   int32_t boost) {
  PaletteItem item = new_palette_item(std::move(key), std::move(title), "MOX", std::move(glyph));
  item.subtitle = std::move(subtitle);
  item.boost = boost;
  item.pinned = true;
  return item;
}

}  // namespace

std::string percent_encode(std::string_view text) { return base::percentEncode(text, "-._~"); }

std::vector<PaletteItem> MoxSource::items(const PaletteContext&, std::string_view query) const {
  if (query.empty()) return {};
  std::string q(query);
  std::vector<PaletteItem> out;
  PaletteItem ask = moxRow("ask", "Ask MOX: " + q, "^_^", "MOX answers right here", 2);
  ask.altLabel = "Ask in Vemora";
  out.push_back(std::move(ask));
  out.push_back(moxRow("note", "Save a note: " + q, "✎",
                       "Goes to your notes feed — same as the cube's tile", 1));
  out.push_back(
      moxRow("todo", "Add a todo: " + q, "☐", "Lands in your board's backlog, assigned to you", 0));
  return out;
}

PaletteOutcome MoxSource::run(const PaletteContext&, std::string_view key, std::string_view query,
                              bool) const {
  if (query.empty()) {
    if (key == "note") return outcome_message("Type the note first");
    if (key == "todo") return outcome_message("Type the task first");
    return outcome_message("Type a question for MOX first");
  }
  std::string q(query);
  if (key == "note") return outcome_with_action(action::Note{q}, "Noted");
  if (key == "todo") return outcome_with_action(action::BoardTask{q}, "On the board");
  if (key == "ask") {
    return outcome_with_action(action::OpenIde{"ask=" + percent_encode(q)},
                               "MOX is opening with your question");
  }
  return outcome_message("Unknown MOX command");
}

}  // namespace desktop::palette
