#pragma once

// SHA-256 over OpenSSL.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace base {

inline constexpr size_t kSha256Size = 32;

// The 32 raw bytes of the digest of data.
std::string sha256(std::string_view data);
// The digest as hexEncode writes it: 64 lower-case digits.
std::string sha256Hex(std::string_view data);

// The digest of data given in pieces, for streams that are never held whole.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  // Never throws, so that a callback from C code may feed it.
  void update(std::string_view data) noexcept;
  // The 32 raw bytes of the digest of all given so far; the hasher then starts over.
  std::string finish();
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace base
