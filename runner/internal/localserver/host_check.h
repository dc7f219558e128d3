#pragma once

// The defence against DNS rebinding: a page served from a name that resolves to this machine
// must not reach the loopback API under that name.

#include <string_view>

#include "base/host.h"
#include "base/http/http.h"
#include "base/http/mux.h"

namespace runner::localserver {

using base::loopbackName;

// Wraps the runner's root handler. While `listenAddr` is a loopback one, a request whose Host is
// neither empty nor a loopback name is refused with 403 before any guard runs: as the JSON error
// "host_forbidden" on the route table's routes, as plain text on "/ws" and whatever "/" serves.
// On any other listen address every request goes through unchanged.
base::http::Handler hostChecked(std::string_view listenAddr, const base::http::Mux& routes,
                                base::http::Handler next);

}  // namespace runner::localserver
