#include "desktop/src/context/page_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/nonce_placeholders.h"
#include "base/sha256.h"

namespace desktop::context {
namespace {

namespace fs = std::filesystem;

fs::path pageFolder() { return fs::path(SOURCE_ROOT) / "desktop" / "ui"; }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256Source(std::string_view s) {
  return "'sha256-" + base::base64Encode(base::sha256(s)) + "'";
}

// The bodies of the page's <script> elements without attributes, read plainly: the pages keep
// to that form.
std::vector<std::string> inlineScripts(std::string_view html) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = html.find("<script>", at)) != std::string_view::npos) {
    size_t start = at + 8;
    size_t end = html.find("</script>", start);
    out.emplace_back(html.substr(start, end - start));
    at = end;
  }
  return out;
}

std::string compressAsset(std::string_view s) {
  std::string out(BrotliEncoderMaxCompressedSize(s.size()) + 16, '\0');
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(EmbeddedPages, FiveKeys) {
  PageAssets assets(embedded_page_tables());
  std::vector<std::string> keys;
  for (const AssetEntry& e : assets.entries()) keys.emplace_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/index.html", "/mox.html", "/palette.html",
                                            "/vendor/mox.css", "/vendor/mox.js"}));
}

TEST(EmbeddedPages, EachKeyDecompressesToItsSource) {
  PageAssets assets(embedded_page_tables());
  for (const AssetEntry& e : assets.entries()) {
    std::string source = readFile(pageFolder() / std::string(e.key.substr(1)));
    ASSERT_FALSE(source.empty()) << e.key;
    auto got = assets.get(e.key);
    ASSERT_TRUE(got.has_value()) << e.key;
    EXPECT_EQ(*got, source) << e.key;
    EXPECT_LT(e.data.size(), source.size()) << e.key << " is stored compressed";
  }
}

TEST(EmbeddedPages, HashesRecomputedFromTheStoredBytes) {
  PageTables t = embedded_page_tables();
  PageAssets assets(t);
  auto js = assets.get("/vendor/mox.js");
  ASSERT_TRUE(js.has_value());
  ASSERT_EQ(t.globalHashes.size(), 1u);
  EXPECT_EQ(t.globalHashes[0].kind, HashKind::script);
  EXPECT_EQ(t.globalHashes[0].source, sha256Source(*js));
  EXPECT_EQ(t.globalHashes[0].source.size(), 53u);

  ASSERT_EQ(t.pages.size(), 3u);
  for (const char* key : {"/index.html", "/mox.html", "/palette.html"}) {
    auto html = assets.get(key);
    ASSERT_TRUE(html.has_value()) << key;
    auto scripts = inlineScripts(*html);
    ASSERT_EQ(scripts.size(), 1u) << key;
    auto hashes = assets.csp_hashes(key);
    ASSERT_EQ(hashes.size(), 2u) << key;
    EXPECT_EQ(hashes[0].source, t.globalHashes[0].source);
    EXPECT_EQ(hashes[1].kind, HashKind::script);
    EXPECT_EQ(hashes[1].source, sha256Source(scripts[0])) << key;
    // The style element carries the placeholder, and no page carries the script one.
    EXPECT_NE(html->find(std::string("<style nonce=\"") +
                         std::string(base::kStyleNoncePlaceholder) + "\">"),
              std::string::npos)
        << key;
    EXPECT_EQ(html->find(base::kScriptNoncePlaceholder), std::string::npos) << key;
  }
  // A key without an entry gets the global list alone.
  EXPECT_EQ(assets.csp_hashes("/vendor/mox.css").size(), 1u);
  EXPECT_EQ(assets.csp_hashes("/nothing.html").size(), 1u);
}

TEST(PageAssets, BrokenStreamsCountAsMissing) {
  const std::string text = "<p>hello</p>";
  const std::string good = compressAsset(text);
  const std::string truncated = good.substr(0, good.size() - 1);
  const std::string trailing = good + "x";
  const std::string garbage = "not brotli at all";
  const AssetEntry entries[] = {
      {"/garbage", bytes(garbage)},
      {"/good", bytes(good)},
      {"/trailing", bytes(trailing)},
      {"/truncated", bytes(truncated)},
  };
  PageAssets assets(PageTables{entries, {}, {}});
  EXPECT_EQ(assets.get("/good"), text);
  EXPECT_FALSE(assets.get("/garbage").has_value());
  EXPECT_FALSE(assets.get("/trailing").has_value());
  EXPECT_FALSE(assets.get("/truncated").has_value());
  EXPECT_FALSE(assets.get("/missing").has_value());
  EXPECT_FALSE(assets.get("/Good").has_value());  // keys are case-sensitive
  EXPECT_TRUE(assets.csp_hashes("/good").empty());
}

TEST(PageAssets, DecompressesLargeFiles) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  std::string stream = compressAsset(big);
  EXPECT_EQ(brotli_decompress(bytes(stream)), big);
}

TEST(PageAssets, RefusesUnsortedTables) {
  const std::string s = compressAsset("x");
  const AssetEntry unsorted[] = {{"/b", bytes(s)}, {"/a", bytes(s)}};
  EXPECT_THROW(PageAssets(PageTables{unsorted, {}, {}}), std::invalid_argument);
  const AssetEntry repeated[] = {{"/a", bytes(s)}, {"/a", bytes(s)}};
  EXPECT_THROW(PageAssets(PageTables{repeated, {}, {}}), std::invalid_argument);
}

}  // namespace
}  // namespace desktop::context
