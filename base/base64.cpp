#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace base {
namespace {

// The block coder counts in int: longer data goes through in whole groups that fit.
constexpr size_t kEncodeChunk = size_t{3} << 28;
constexpr size_t kDecodeChunk = size_t{4} << 28;

constexpr std::array<int8_t, 256> kBase64Values = [] {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}();

Error badBase64At(size_t at) {
  return errorf(kBadBase64, "illegal base64 data at input byte {}", at);
}

unsigned char* ucharsOf(char* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* ucharsOf(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

}  // namespace

std::string base64Encode(std::string_view data) {
  // One more for the terminating NUL the coder writes.
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  size_t written = 0;
  for (size_t at = 0; at < data.size(); at += kEncodeChunk) {
    size_t n = std::min(kEncodeChunk, data.size() - at);
    written += static_cast<size_t>(EVP_EncodeBlock(
        ucharsOf(out.data() + written), ucharsOf(data.data() + at), static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

Result<std::string> base64Decode(std::string_view text, Base64DecodeOptions options) {
  // The coder itself skips blanks, reads "=" anywhere as zero bits and never looks at the unused
  // bits, so the form is checked here first and the coder only sees text in that form.
  size_t inGroup = 0;
  size_t pad = 0;
  size_t lastDataAt = 0;
  int lastData = 0;
  bool ended = false;  // a padded group was read: only skipped line ends may follow
  bool skipped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (options.skipLineEnds && (c == '\r' || c == '\n')) {
      skipped = true;
      continue;
    }
    if (ended) return fail(badBase64At(i));
    if (c == '=') {
      // Every group carries at least one byte, in its first two characters.
      if (inGroup < 2) return fail(badBase64At(i));
      ++pad;
    } else {
      int v = kBase64Values[static_cast<unsigned char>(c)];
      if (v < 0 || pad > 0) return fail(badBase64At(i));
      lastData = v;
      lastDataAt = i;
    }
    if (++inGroup < 4) continue;
    inGroup = 0;
    if (pad == 0) continue;
    ended = true;
    int unused = pad == 1 ? 0x3 : 0xf;
    if (!options.allowTrailingBits && (lastData & unused) != 0) {
      return fail(badBase64At(lastDataAt));
    }
  }
  if (inGroup != 0) return fail(badBase64At(text.size()));

  std::string kept;
  if (skipped) {
    kept.reserve(text.size());
    std::ranges::copy_if(text, std::back_inserter(kept),
                         [](char c) { return c != '\r' && c != '\n'; });
    text = kept;
  }
  std::string out(text.size() / 4 * 3, '\0');
  size_t written = 0;
  for (size_t at = 0; at < text.size(); at += kDecodeChunk) {
    size_t n = std::min(kDecodeChunk, text.size() - at);
    int got = EVP_DecodeBlock(ucharsOf(out.data() + written), ucharsOf(text.data() + at),
                              static_cast<int>(n));
    if (got < 0) return fail(Error(kBadBase64));
    written += static_cast<size_t>(got);
  }
  out.resize(written - pad);
  return out;
}

}  // namespace base
