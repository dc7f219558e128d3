#include "desktop/src/palette/palette_item.h"

#include <utility>

namespace desktop::palette {

PaletteItem new_palette_item(std::string key, std::string title, std::string group,
                             std::string glyph) {
  PaletteItem item;
  item.key = std::move(key);
  item.title = std::move(title);
  item.group = std::move(group);
  item.glyph = std::move(glyph);
  return item;
}

shell::Json to_json(const PaletteHit& hit) {
  shell::Json j = shell::Json::object();
  j["id"] = hit.id;
  j["title"] = hit.title;
  j["subtitle"] = hit.subtitle;
  j["glyph"] = hit.glyph;
  j["group"] = hit.group;
  j["runnable"] = hit.runnable;
  j["altLabel"] = hit.altLabel;
  j["positions"] = shell::Json::array();
  for (uint32_t p : hit.positions) j["positions"].push_back(p);
  j["score"] = hit.score;
  return j;
}

shell::Json to_json(const PaletteShelf& shelf) {
  shell::Json j = shell::Json::object();
  j["name"] = shelf.name;
  j["count"] = shelf.count;
  return j;
}

shell::Json to_json(const PaletteStatus& status) {
  shell::Json j = shell::Json::object();
  j["hotkey"] = status.hotkey;
  j["hits"] = shell::Json::array();
  for (const auto& h : status.hits) j["hits"].push_back(to_json(h));
  j["shelves"] = shell::Json::array();
  for (const auto& s : status.shelves) j["shelves"].push_back(to_json(s));
  j["clipCount"] = status.clipCount;
  j["clipLimit"] = status.clipLimit;
  return j;
}

shell::Json to_json(const PaletteRunAnswer& answer) {
  shell::Json j = shell::Json::object();
  j["message"] = answer.message;
  j["close"] = answer.close;
  return j;
}

PaletteOutcome outcome_with_action(PaletteAction action, std::string message) {
  return PaletteOutcome{std::move(message), std::move(action), true};
}

PaletteOutcome outcome_message(std::string message) {
  return PaletteOutcome{std::move(message), action::Nothing{}, false};
}

}  // namespace desktop::palette
