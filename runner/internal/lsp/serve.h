#pragma once

// The bridge between a page's WebSocket and a language server: one text message per message.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/websocket.h"

namespace runner::lsp {

// The largest message a page may send over the bridge.
inline constexpr size_t kBridgeReadLimit = 16u << 20;

// Runs the language's server in `root` and relays until either side ends; the program is looked
// for on PATH, then in `binDirs` (extraBinDirs).
void Serve(const base::Context& ctx, const std::shared_ptr<base::http::WebSocket>& ws,
           const std::string& root, std::string_view lang, const std::vector<std::string>& binDirs);

}  // namespace runner::lsp
