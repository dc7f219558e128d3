#include "base/sha256.h"

#include <openssl/evp.h>

#include <new>

#include "base/hex.h"

namespace base {

// OpenSSL fails here only when it cannot allocate, which is std::bad_alloc as for any allocation.
struct Sha256Hasher::State {
  State() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) throw std::bad_alloc();
    start();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void start() {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }

  EVP_MD_CTX* ctx;
};

std::string sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return out;
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

// A started SHA-256 context takes any data: there is no failure to report.
void Sha256Hasher::update(std::string_view data) noexcept {
  (void)EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

std::string Sha256Hasher::finish() {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    throw std::bad_alloc();
  }
  state_->start();
  return out;
}

std::string Sha256Hasher::finishHex() { return hexEncode(finish()); }

}  // namespace base
