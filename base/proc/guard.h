#pragma once

// Children that do not outlive their program, however it ends. A death signal set in a child is
// tied to the thread that started it and reaches the child alone, not what the child started;
// so instead a small guard process, started once, keeps the process groups of every child that
// Process starts (each child leads a group of its own). It holds one end of a socket whose other
// end only the program holds: when the program ends, by kill -9 as well, the guard reads the end
// of it, ends every group still on its list and leaves.

#include "base/error.h"

namespace base::proc {

// Starts the guard; later calls answer how the first went. Only children started after it are
// guarded, and none when it fails. A program whose children may outlive it on purpose does not
// call it.
Status startGuard();

}  // namespace base::proc
