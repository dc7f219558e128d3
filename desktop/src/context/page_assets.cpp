#include "desktop/src/context/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace desktop::context {

namespace {

// Far above any page; stops a broken stream from growing without end.
constexpr size_t kMaxDecoded = 64u << 20;

template <typename Entry>
void checkSorted(std::span<const Entry> table, const char* what) {
  for (size_t i = 1; i < table.size(); ++i) {
    if (!(table[i - 1].key < table[i].key)) {
      throw std::invalid_argument(std::string(what) + " table is not sorted by unique key");
    }
  }
}

template <typename Entry>
const Entry* findKey(std::span<const Entry> table, std::string_view key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it == table.end() || it->key != key) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::string out;
  size_t availIn = stream.size();
  const uint8_t* nextIn = stream.data();
  uint8_t buf[16384];
  while (true) {
    size_t availOut = sizeof buf;
    uint8_t* nextOut = buf;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec.get(), &availIn, &nextIn, &availOut, &nextOut, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - availOut);
    if (out.size() > kMaxDecoded) return std::nullopt;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // One complete stream and nothing after it.
        if (availIn != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

PageAssets::PageAssets(PageTables tables) : tables_(tables) {
  checkSorted(tables_.assets, "asset");
  checkSorted(tables_.pages, "page hash");
}

std::optional<std::string> PageAssets::get(std::string_view key) const {
  const AssetEntry* e = findKey(tables_.assets, key);
  if (e == nullptr) return std::nullopt;
  return brotli_decompress(e->data);
}

std::vector<InlineHash> PageAssets::csp_hashes(std::string_view key) const {
  std::vector<InlineHash> out(tables_.globalHashes.begin(), tables_.globalHashes.end());
  if (const PageHashEntry* e = findKey(tables_.pages, key)) {
    out.insert(out.end(), e->hashes.begin(), e->hashes.end());
  }
  return out;
}

}  // namespace desktop::context
