#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/hex.h"

namespace base {
namespace {

// The generator counts in int: more is drawn in pieces that fit.
constexpr size_t kChunk = size_t{1} << 30;

}  // namespace

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t at = 0; at < n; at += kChunk) {
    size_t k = std::min(kChunk, n - at);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + at), static_cast<int>(k)) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return fail(Error(buf));
    }
  }
  return out;
}

Result<std::string> randomHex(size_t nBytes) {
  auto raw = randomBytes(nBytes);
  if (!raw) return fail(raw.error());
  return hexEncode(*raw);
}

}  // namespace base
