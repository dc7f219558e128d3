#include "desktop/src/updater/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/hex.h"

namespace desktop::updater {

namespace {

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

template <size_t N>
void copyTo(std::array<uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool ed25519Verify(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 64>& sig,
                   std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

base::Result<std::string> blake2b512(std::string_view data) {
  unsigned char out[64];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1 ||
      len != sizeof out) {
    return base::fail(base::Error("BLAKE2b-512 is not available"));
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string key_id_text(const std::array<uint8_t, 8>& id) {
  std::string bytes(id.rbegin(), id.rend());
  return base::hexEncode(bytes, base::HexCase::kUpper);
}

base::Result<PublicKey> parse_public_key(std::string_view file) {
  auto bad = [] { return base::fail(base::Error("the update key is not a minisign public key")); };
  auto ls = lines(file);
  if (ls.size() != 2 || !ls[0].starts_with("untrusted comment:")) return bad();
  auto raw = base::base64Decode(ls[1]);
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) return bad();
  PublicKey k;
  copyTo(k.keyId, std::string_view(*raw).substr(2, 8));
  copyTo(k.key, std::string_view(*raw).substr(10, 32));
  return k;
}

base::Result<PublicKey> parse_public_key_setting(std::string_view base64) {
  auto file = base::base64Decode(base64);
  if (!file) return base::fail(base::Error("the update key is not Base64"));
  return parse_public_key(*file);
}

base::Result<Signature> parse_signature(std::string_view file) {
  auto bad = [] { return base::fail(base::Error("the signature is not a minisign signature")); };
  auto ls = lines(file);
  if (ls.size() != 4 || !ls[0].starts_with("untrusted comment:")) return bad();
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!ls[2].starts_with(kTrusted)) return bad();
  auto raw = base::base64Decode(ls[1]);
  if (!raw || raw->size() != 74) return bad();
  Signature s;
  if (raw->starts_with("ED")) {
    s.prehashed = true;
  } else if (!raw->starts_with("Ed")) {
    return bad();
  }
  copyTo(s.keyId, std::string_view(*raw).substr(2, 8));
  copyTo(s.signature, std::string_view(*raw).substr(10, 64));
  s.trustedComment = std::string(ls[2].substr(kTrusted.size()));
  auto global = base::base64Decode(ls[3]);
  if (!global || global->size() != 64) return bad();
  copyTo(s.globalSignature, *global);
  return s;
}

base::Status verify_signature(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (key.keyId != sig.keyId) {
    return base::fail(base::errorf("the package was signed with the key {}, not with {}",
                                   key_id_text(sig.keyId), key_id_text(key.keyId)));
  }
  std::string hashed;
  if (sig.prehashed) {
    auto h = blake2b512(data);
    if (!h) return base::fail(h.error());
    hashed = std::move(*h);
    data = hashed;
  }
  if (!ed25519Verify(key.key, sig.signature, data)) {
    return base::fail(base::Error("the package does not match its signature"));
  }
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trustedComment;
  if (!ed25519Verify(key.key, sig.globalSignature, global)) {
    return base::fail(base::Error("the signature's trusted comment does not match"));
  }
  return {};
}

}  // namespace desktop::updater
