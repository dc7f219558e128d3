#pragma once

#include <string>
#include <string_view>

namespace desktop::shell {

// The name of the shell's global script object in every page: window.__VEMORA__ with invoke,
// listen, unlisten, emit, emitTo and Channel.
inline constexpr std::string_view kGlobalScriptName = "__VEMORA__";
// The script world in which IPC leaves the page; page scripts cannot reach into it.
inline constexpr std::string_view kIpcWorld = "vemora-ipc";
// The script-message handler of that world.
inline constexpr std::string_view kIpcHandler = "vemora";

// Runs in the page's own world at document start, top frame only: the global script object.
std::string mainWorldScript();
// Runs in the IPC world at document start, top frame only: carries messages between the page's
// world and the shell. It posts {top: bool, text: message JSON text}.
std::string ipcWorldScript();
// A script for the IPC world that hands one message (its JSON text) to the page.
std::string deliveryScript(std::string_view messageJson);

}  // namespace desktop::shell
