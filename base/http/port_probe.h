#pragma once

#include "base/error.h"

namespace base::http {

// Whether a loopback port is free: a listen on 127.0.0.1 at the port, closed at once. As a server
// listening there would, a port left in TIME_WAIT counts as free. An error only when no socket
// can be had at all.
Result<bool> loopbackPortFree(int port);

}  // namespace base::http
