#pragma once

// Server-Sent-Event answers of the runner carried to a page as raw chunks, one thread per
// stream.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/src/runner_bridge/bridge_request.h"
#include "desktop/src/runner_bridge/bridge_state.h"
#include "desktop/src/runner_link/runner_state.h"

namespace desktop::runner_bridge {

// The most bytes one "chunk" event carries.
inline constexpr size_t kChunkBytes = 8192;

// Registers the stream and starts its thread; answers the id before anything is connected.
Answer<uint32_t> open_runner_stream(const runner_link::RunnerState& state, BridgeState& bridge,
                                    std::string_view path, EventSink on_event);

// The stream thread's body: "chunk" events, then exactly one "close".
void relay_runner_stream(const std::string& address, const std::string& token,
                         const std::shared_ptr<StreamStop>& stop, const EventSink& on_event,
                         const std::shared_ptr<StreamRegistry>& streams, uint32_t id);

// Never fails; an unknown id does nothing.
void close_runner_stream(BridgeState& bridge, uint32_t id);

}  // namespace desktop::runner_bridge
