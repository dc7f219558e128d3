#include "desktop/src/palette/term_source.h"

#include <algorithm>

namespace desktop::palette {

namespace {

std::string_view shellState(const shell_watch::LiveShell& s) {
  if (s.waiting) return "waiting for you";
  return s.busy ? "working" : "idle";
}

}  // namespace

std::string_view shell_label(std::string_view cmd) {
  if (cmd == "claude") return "Claude Code";
  if (cmd == "codex") return "Codex";
  if (cmd == "box") return "Box";
  return "Shell";
}

std::vector<PaletteItem> TermSource::items(const PaletteContext& ctx, std::string_view) const {
  std::vector<PaletteItem> out;
  if (ctx.sessions.empty()) {
    PaletteItem row = new_palette_item("new", "New shell", "Terminals", "▶");
    row.subtitle = ctx.node_answered
                       ? "Nothing is running on this machine yet — open the terminals and start one"
                       : "The local node is still starting — shells appear once it answers";
    row.keywords = {"terminal", "shell", "term", "tty", "console", "new"};
    row.boost = 4;
    out.push_back(std::move(row));
    return out;
  }
  out.reserve(ctx.sessions.size() + 1);
  for (const auto& s : ctx.sessions) {
    std::string label(shell_label(s.cmd));
    std::string state(shellState(s));
    PaletteItem row = new_palette_item("open/" + s.scope + "/" + s.sid, label, "Terminals",
                                       s.waiting ? "◆" : "▶");
    row.subtitle = (s.scope.empty() ? "this machine" : s.scope) + " · " + state;
    if (s.attached) row.subtitle += " · open";
    row.keywords = {"terminal", "shell", "term", "console", s.scope, label, state};
    row.altLabel = "End this shell";
    row.boost = s.waiting ? 18 : s.busy ? 8 : 3;
    out.push_back(std::move(row));
  }
  PaletteItem add = new_palette_item("new", "New shell", "Terminals", "＋");
  add.subtitle = "open one in the project you are working in";
  add.keywords = {"terminal", "shell", "new", "open"};
  add.boost = 2;
  out.push_back(std::move(add));
  return out;
}

PaletteOutcome TermSource::run(const PaletteContext& ctx, std::string_view key, std::string_view,
                               bool alt) const {
  if (key == "new") {
    return outcome_with_action(action::OpenSurface{"/terminals", ""}, "Opening terminals");
  }
  if (key.starts_with("open/")) {
    std::string_view rest = key.substr(5);
    std::string_view scope, sid = rest;
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
      scope = rest.substr(0, slash);
      sid = rest.substr(slash + 1);
    }
    auto it = std::find_if(ctx.sessions.begin(), ctx.sessions.end(),
                           [&](const auto& s) { return s.scope == scope && s.sid == sid; });
    if (it == ctx.sessions.end()) {
      return outcome_message("That shell is no longer running on this machine");
    }
    if (alt) return outcome_with_action(action::EndShell{it->scope, it->sid}, "Ending the shell");
    return outcome_with_action(action::OpenSurface{"/terminals", it->sid}, "Opening terminals");
  }
  return outcome_message("Unknown terminal command");
}

}  // namespace desktop::palette
