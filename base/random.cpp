#include "base/random.h"

#include <errno.h>
#include <sys/random.h>

#include <cstring>

#include "base/hex.h"

namespace base {

// Straight from the kernel's generator: the one OpenSSL seeds itself from, without loading and
// initialising OpenSSL's own in every process that only needs an id.
Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t at = 0;
  while (at < n) {
    // A large request may be answered in part, and a signal may cut any of them short.
    ssize_t got = ::getrandom(out.data() + at, n - at, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error(std::string("random bytes: ") + std::strerror(errno)));
    }
    at += static_cast<size_t>(got);
  }
  return out;
}

Result<std::string> randomHex(size_t nBytes) {
  auto raw = randomBytes(nBytes);
  if (!raw) return fail(raw.error());
  return hexEncode(*raw);
}

}  // namespace base
