#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tools::pagepack {

struct PackedFile {
  std::string key;         // "/vendor/mox.js"
  std::string compressed;  // one brotli stream
};

struct PackedPage {
  std::string key;
  std::vector<std::string> scriptHashes;  // one per inline script, in document order
};

struct PackedFolder {
  std::vector<PackedFile> files;          // sorted by key
  std::vector<std::string> globalHashes;  // one per .js file, in key order
  std::vector<PackedPage> pages;          // sorted by key; pages without inline script left out
};

// The texts of a page's inline script elements, after checking the page against the rules its
// policy needs: at most one inline script, no inline event-handler attribute, no style
// attribute, every <style> with the style-nonce placeholder as its nonce, and no nonce
// placeholder inside a script (the answer would rewrite it and break the hash).
base::Result<std::vector<std::string>> check_page(std::string_view html);

// "'sha256-" + Base64 of the SHA-256 digest + "'".
std::string hash_source(std::string_view bytes);

base::Result<std::string> brotli_compress(std::string_view bytes);

// Packs every file under `dir` (names beginning with "." are left out; links are refused).
// The hashes are taken from the decompressed stored bytes.
base::Result<PackedFolder> pack_folder(const std::filesystem::path& dir);

// The C++ source that defines desktop::context::embedded_page_tables().
std::string render_table(const PackedFolder& folder);

// Writes `text` to `path` with base::fs::writeFileAtomic (mode 0644), unless the file already holds
// exactly that text (so an unchanged table does not rebuild the program).
base::Status write_if_changed(const std::filesystem::path& path, std::string_view text);

}  // namespace tools::pagepack
