#include "core/port/port.h"

namespace core::port {

// Out of line, so the interfaces' type information lives in one object file.
Lane::~Lane() = default;
ClassExecutor::~ClassExecutor() = default;

}  // namespace core::port
