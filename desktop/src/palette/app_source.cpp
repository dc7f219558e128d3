#include "desktop/src/palette/app_source.h"

#include <string>

namespace desktop::palette {

namespace {

PaletteItem appRow(std::string key, std::string title, std::string glyph, std::string subtitle,
                   std::vector<std::string> keywords, int32_t boost) {
  PaletteItem item = new_palette_item(std::move(key), std::move(title), "Vemora", std::move(glyph));
  item.subtitle = std::move(subtitle);
  item.keywords = std::move(keywords);
  item.boost = boost;
  return item;
}

}  // namespace

std::vector<PaletteItem> AppSource::items(const PaletteContext& ctx, std::string_view) const {
  std::vector<PaletteItem> out;
  out.push_back(appRow("open-ide", "Open Vemora IDE", "▣",
                       "Load the IDE paired to this computer's local node",
                       {"ide", "canvas", "editor", "vemora"}, 6));
  if (ctx.main_visible) {
    out.push_back(appRow("toggle-window", "Hide Vemora window", "▾",
                         "Send the IDE window back to the tray",
                         {"hide", "close", "window", "tray"}, 4));
  } else {
    out.push_back(appRow("toggle-window", "Show Vemora window", "▸", "Bring the IDE window forward",
                         {"show", "open", "window", "focus"}, 4));
  }
  out.push_back(appRow("providers", "Provider status", "◍",
                       "Codex, Claude and Google sign-in on this computer",
                       {"providers", "claude", "codex", "gemini", "login", "auth"}, 0));
  out.push_back(appRow("restart-node", "Restart local node", "↻",
                       ctx.node_answered ? "The local node is running — restart it"
                                         : "The local node is not answering — restart it",
                       {"runner", "node", "restart", "reload"}, 0));
  out.push_back(appRow("diagnostics", "Send diagnostics", "✉",
                       ctx.node_answered
                           ? "See what will be sent and get a code for support"
                           : "The local node is not answering — exactly when this helps",
                       {"диагностика", "diagnostics", "diagnostic", "report", "support", "баг",
                        "bug", "помощь", "help"},
                       0));
  out.push_back(appRow("quit", "Quit Vemora", "⏻", "Stop the local node and leave the tray",
                       {"quit", "exit"}, -8));
  return out;
}

PaletteOutcome AppSource::run(const PaletteContext& ctx, std::string_view key, std::string_view,
                              bool) const {
  if (key == "quit") return outcome_with_action(action::Quit{}, "Quitting Vemora");
  if (key == "open-ide") return outcome_with_action(action::OpenIde{}, "Opening Vemora");
  if (key == "providers") {
    return outcome_with_action(action::ProviderStatus{}, "Showing provider status");
  }
  if (key == "diagnostics") {
    return outcome_with_action(action::Diagnostics{}, "Collecting diagnostics…");
  }
  if (key == "restart-node") {
    return outcome_with_action(action::RestartNode{}, "Restarting the local node");
  }
  if (key == "toggle-window") {
    if (ctx.main_visible) return outcome_with_action(action::HideWindow{}, "Window hidden");
    return outcome_with_action(action::ShowWindow{}, "Window shown");
  }
  return outcome_message("Unknown app command: " + std::string(key));
}

}  // namespace desktop::palette
