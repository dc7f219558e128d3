#pragma once

// Desk windows: the web IDE in further top-level windows, one per desk id, each put back where
// it stood when it was last closed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/app_process.h"
#include "desktop/src/shell/app_windows.h"

namespace desktop::windows {

inline constexpr std::string_view kDeskSpotsFile = "desk-window-spots";
inline constexpr size_t kMaxDeskId = 64;

// n characters of a-z and 0-9 from the calling thread's random generator.
std::string random_id(size_t n);

// Where a desk window stood: its frame's top-left corner and its content size, in the logical
// pixels the shell reports (and is given back at reopening).
struct Spot {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  bool operator==(const Spot&) const = default;
};

bool valid_desk_id(std::string_view id);
std::optional<std::string> desk_id_from_label(std::string_view label);

// The spots file of `stateDir`; a missing or unreadable one is an empty map.
std::map<std::string, Spot> load_desk_spots(const std::filesystem::path& stateDir);
// Compact JSON, keys in byte order, each spot as {"x","y","w","h"}.
std::string desk_spots_json(const std::map<std::string, Spot>& spots);

void save_desk_spot(shell::Process& process, shell::Windows& windows, std::string_view label);
bool focus_desk_window(shell::Windows& windows, std::string_view id);
std::expected<void, std::string> build_desk_window(shell::Windows& windows, const std::string& id,
                                                   const std::string& address,
                                                   const std::optional<Spot>& spot);
std::expected<void, std::string> open_desk_window(shell::Process& process, shell::Windows& windows,
                                                  runner_link::RunnerState& state,
                                                  std::string_view desk);
// For the tray and the application menu: errors go to the desktop log.
void open_new_desk_window(shell::Process& process, shell::Windows& windows);
// The focused main or desk window, else "main", else none.
std::optional<std::string> menu_target_window(shell::Windows& windows);

}  // namespace desktop::windows
