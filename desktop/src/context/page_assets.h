#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::context {

enum class HashKind { script, style };

// One hash source of the page policy: "'sha256-<base64>'".
struct InlineHash {
  HashKind kind;
  std::string_view source;
};

// A file of the page folder: its key ("/vendor/mox.js") and one complete brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const unsigned char> data;
};

struct PageHashEntry {
  std::string_view key;
  std::span<const InlineHash> hashes;
};

// The three constant tables. `assets` and `pages` are sorted by key in byte order.
struct PageTables {
  std::span<const AssetEntry> assets;
  std::span<const InlineHash> globalHashes;
  std::span<const PageHashEntry> pages;
};

// The tables the build made from desktop/ui (defined by the generated page table source).
PageTables embedded_page_tables();

// The embedded pages. The tables are referred to, not copied; they must outlive the record,
// which they do as the program's constant data.
class PageAssets {
 public:
  // Throws std::invalid_argument when a table is not sorted by key or repeats one.
  explicit PageAssets(PageTables tables);

  // The decompressed file, or nothing when the key is missing or its stream does not
  // decompress completely.
  std::optional<std::string> get(std::string_view key) const;

  // Every key with its stored (compressed) bytes.
  std::span<const AssetEntry> entries() const { return tables_.assets; }

  // The global hashes followed by the page's own.
  std::vector<InlineHash> csp_hashes(std::string_view key) const;

 private:
  PageTables tables_;
};

// A whole brotli stream decoded, or nothing when it is malformed, truncated or followed by
// other bytes.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

}  // namespace desktop::context
