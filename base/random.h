#pragma once

// Bytes from the kernel's cryptographically secure generator, for tokens, nonces and ids.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

// n random bytes; the error, with the system's reason, when the generator gives none.
Result<std::string> randomBytes(size_t n);

// nBytes random bytes as hexEncode writes them: 2 * nBytes lower-case digits.
Result<std::string> randomHex(size_t nBytes);

}  // namespace base
