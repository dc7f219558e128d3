#include "desktop/src/context/page_answer.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "desktop/src/context/built_in_config.h"

namespace desktop::context {
namespace {

namespace fs = std::filesystem;

std::string readSource(std::string_view key) {
  std::ifstream in(fs::path(SOURCE_ROOT) / "desktop" / "ui" / std::string(key.substr(1)),
                   std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string compress(std::string_view s) {
  std::string out(BrotliEncoderMaxCompressedSize(s.size()) + 16, '\0');
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// A page table made in the test: keys to plain texts, compressed here.
class Fixture {
 public:
  Fixture(std::map<std::string, std::string> files, std::vector<InlineHash> global,
          std::map<std::string, std::vector<InlineHash>> pages)
      : global_(std::move(global)), pageHashes_(std::move(pages)) {
    for (auto& [k, v] : files) streams_.emplace_back(k, compress(v));
    for (auto& [k, s] : streams_) {
      entries_.push_back({k, {reinterpret_cast<const unsigned char*>(s.data()), s.size()}});
    }
    for (auto& [k, h] : pageHashes_) pageEntries_.push_back({k, h});
  }
  PageAssets assets() const { return PageAssets(PageTables{entries_, global_, pageEntries_}); }

 private:
  std::vector<std::pair<std::string, std::string>> streams_;
  std::vector<AssetEntry> entries_;
  std::vector<InlineHash> global_;
  std::map<std::string, std::vector<InlineHash>> pageHashes_;
  std::vector<PageHashEntry> pageEntries_;
};

std::string header(const PageAnswer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers) {
    if (k == name) return v;
  }
  return "";
}

// The nonce written into the page's style element.
std::string styleNonce(const std::string& body) {
  std::smatch m;
  static const std::regex re("<style nonce=\"([0-9]+)\">");
  return std::regex_search(body, m, re) ? m[1].str() : "";
}

bool isNonce(const std::string& n) {
  static const std::regex re("0|[1-9][0-9]{0,19}");
  return std::regex_match(n, re) && (n.size() < 20 || n <= "18446744073709551615");
}

TEST(PageAnswer, ResolutionTable) {
  PageAssets assets(embedded_page_tables());
  struct Row {
    const char* path;
    const char* key;
    const char* type;
  };
  const Row rows[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/palette", "/palette.html", "text/html"},
      {"/palette.html", "/palette.html", "text/html"},
      {"/palette.html/", "/palette.html", "text/html"},
      {"/palette/", "/palette.html", "text/html"},
      {"palette.html", "/palette.html", "text/html"},
      {"/mox", "/mox.html", "text/html"},
      {"/%70alette.html", "/palette.html", "text/html"},
      {"/vendor/mox.js", "/vendor/mox.js", "text/javascript"},
      {"/vendor/mox.css", "/vendor/mox.css", "text/css"},
      {"/vendor%2fmox.js", "/vendor/mox.js", "text/javascript"},
      {"/vendor/mox.js/", "/vendor/mox.js", "text/javascript"},
      {"/missing.png", "/index.html", "text/html"},
      // The type follows the key that was served, so the console page never goes out labelled
      // as a script or a style sheet.
      {"/missing.js", "/index.html", "text/html"},
      {"/vendor/missing.css", "/index.html", "text/html"},
      {"/vendor", "/index.html", "text/html"},
      {"/Palette.html", "/index.html", "text/html"},
      {"//palette.html", "/index.html", "text/html"},
      {"/palette.html//", "/index.html", "text/html"},
      {"/palette.html%", "/index.html", "text/html"},
      {"/%zz", "/index.html", "text/html"},
      {"/%ff%fe", "/index.html", "text/html"},
  };
  for (const Row& r : rows) {
    PageAnswer a = answer_page(assets, kPagePolicy, r.path);
    EXPECT_EQ(a.status, 200) << r.path;
    EXPECT_EQ(a.key, r.key) << r.path;
    EXPECT_EQ(a.contentType, r.type) << r.path;
    EXPECT_EQ(header(a, "Content-Security-Policy").empty(), !a.key.ends_with(".html")) << r.path;
  }
}

TEST(PageAnswer, FolderIndexAndOtherKinds) {
  Fixture f({{"/docs/index.html", "<p>docs</p>"},
             {"/index.html", "<p>console</p>"},
             {"/notes.txt", "<script>alert(1)</script>"}},
            {}, {});
  PageAssets assets = f.assets();
  EXPECT_EQ(answer_page(assets, kPagePolicy, "/docs").key, "/docs/index.html");
  EXPECT_EQ(answer_page(assets, kPagePolicy, "/docs/").key, "/docs/index.html");
  PageAnswer txt = answer_page(assets, kPagePolicy, "/notes.txt");
  EXPECT_EQ(txt.key, "/notes.txt");
  // Not a page: never labelled as one, since it would run without the page policy.
  EXPECT_EQ(txt.contentType, "application/octet-stream");
  EXPECT_TRUE(txt.headers.empty());
}

TEST(PageAnswer, LogsEachMissAndTheFailure) {
  std::vector<std::pair<LogLevel, std::string>> logs;
  auto sink = [&](LogLevel l, std::string_view t) { logs.emplace_back(l, std::string(t)); };

  PageAssets real(embedded_page_tables());
  answer_page(real, kPagePolicy, "/palette", sink);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first, LogLevel::debug);
  EXPECT_EQ(logs[0].second, "page asset not found: \"/palette\"");

  logs.clear();
  Fixture empty({}, {}, {});
  PageAnswer a = answer_page(empty.assets(), kPagePolicy, "/x", sink);
  EXPECT_EQ(a.status, 404);
  EXPECT_TRUE(a.body.empty());
  EXPECT_TRUE(a.key.empty());
  ASSERT_EQ(logs.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(logs[i].first, LogLevel::debug);
  EXPECT_EQ(logs[3].second, "page asset not found: \"/index.html\"");
  EXPECT_EQ(logs[4].first, LogLevel::error);
  EXPECT_EQ(logs[4].second, "no page asset answers the path \"/x\"");
}

TEST(PageAnswer, PolicyHeaderOfTheConsolePage) {
  PageTables t = embedded_page_tables();
  PageAssets assets(t);
  PageAnswer a = answer_page(assets, kPagePolicy, "/");
  std::string nonce = styleNonce(a.body);
  ASSERT_TRUE(isNonce(nonce)) << nonce;
  auto hashes = assets.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(header(a, "Content-Security-Policy"),
            "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline' "
            "'nonce-" +
                nonce + "'; script-src 'self' 'unsafe-inline' " + std::string(hashes[0].source) +
                " " + std::string(hashes[1].source) + "; connect-src ipc: http://ipc.localhost");
  EXPECT_EQ(a.body.find(base::kStyleNoncePlaceholder), std::string::npos);
  // Apart from the nonce, the body is the page as stored.
  std::string restored = a.body;
  restored.replace(restored.find(nonce), nonce.size(), base::kStyleNoncePlaceholder);
  EXPECT_EQ(restored, readSource("/index.html"));
}

TEST(PageAnswer, EveryAnswerDrawsNewNonces) {
  PageAssets assets(embedded_page_tables());
  for (const char* key : {"/index.html", "/palette.html", "/mox.html"}) {
    PageAnswer a = answer_page(assets, kPagePolicy, key);
    PageAnswer b = answer_page(assets, kPagePolicy, key);
    std::string na = styleNonce(a.body), nb = styleNonce(b.body);
    ASSERT_FALSE(na.empty()) << key;
    EXPECT_NE(na, nb) << key;
    EXPECT_NE(header(a, "Content-Security-Policy").find("'nonce-" + na + "'"), std::string::npos);
    EXPECT_NE(header(b, "Content-Security-Policy").find("'nonce-" + nb + "'"), std::string::npos);
    EXPECT_EQ(header(a, "Content-Security-Policy").find("'nonce-" + nb + "'"), std::string::npos);
  }
}

TEST(PageAnswer, ScriptAndStyleFilesGoOutAsStored) {
  PageAssets assets(embedded_page_tables());
  for (const char* key : {"/vendor/mox.js", "/vendor/mox.css"}) {
    PageAnswer a = answer_page(assets, kPagePolicy, key);
    EXPECT_TRUE(a.headers.empty()) << key;
    EXPECT_EQ(a.body, readSource(key)) << key;
  }
}

TEST(PageAnswer, NoncesAndHashesPerDirective) {
  const std::string script(base::kScriptNoncePlaceholder), style(base::kStyleNoncePlaceholder);
  const InlineHash global[] = {{HashKind::script, "'sha256-G'"}};
  Fixture f({{"/index.html", "<script nonce=\"" + script + "\"></script><script nonce=\"" + script +
                                 "\"></script><style nonce=\"" + style + "\"></style>\xff"},
             {"/plain.html", "<p>plain</p>"}},
            {global[0]},
            {{"/index.html", {{HashKind::script, "'sha256-P'"}, {HashKind::style, "'sha256-S'"}}}});
  PageAssets assets = f.assets();

  struct Case {
    const char* name;
    const char* policy;
    const char* path;
    const char* want;  // with N1, N2 for the script nonces and N3 for the style one
  };
  const Case cases[] = {
      {"directives extended in place", "default-src 'self'; script-src 'unsafe-inline'",
       "/index.html",
       "default-src 'self'; script-src 'unsafe-inline' 'self' 'nonce-N1' 'nonce-N2' 'sha256-G' "
       "'sha256-P'; style-src 'self' 'nonce-N3' 'sha256-S'"},
      {"self not repeated, spacing normalised",
       "  script-src   'self'  ;; style-src 'self' data:  ", "/index.html",
       "script-src 'self' 'nonce-N1' 'nonce-N2' 'sha256-G' 'sha256-P'; style-src 'self' data: "
       "'nonce-N3' 'sha256-S'"},
      {"only the first of two directives of a name", "script-src a; script-src b; STYLE-SRC c",
       "/index.html",
       "script-src a 'self' 'nonce-N1' 'nonce-N2' 'sha256-G' 'sha256-P'; script-src b; STYLE-SRC "
       "c 'self' 'nonce-N3' 'sha256-S'"},
      {"a page without placeholders gets the global hashes only", "default-src 'none'; style-src x",
       "/plain.html", "default-src 'none'; style-src x; script-src 'self' 'sha256-G'"},
  };
  for (const Case& c : cases) {
    PageAnswer a = answer_page(assets, c.policy, c.path);
    ASSERT_EQ(a.status, 200) << c.name;
    std::vector<std::string> nonces;
    static const std::regex re("nonce=\"([0-9]+)\"");
    for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), re);
         it != std::sregex_iterator(); ++it) {
      nonces.push_back((*it)[1].str());
    }
    std::string want = c.want;
    for (size_t i = 0; i < nonces.size(); ++i) {
      EXPECT_TRUE(isNonce(nonces[i])) << nonces[i];
      std::string mark = "N" + std::to_string(i + 1);
      want.replace(want.find(mark), mark.size(), nonces[i]);
    }
    EXPECT_EQ(header(a, "Content-Security-Policy"), want) << c.name;
    if (std::string_view(c.path) == "/index.html") {
      ASSERT_EQ(nonces.size(), 3u);
      EXPECT_NE(nonces[0], nonces[1]);                        // each occurrence its own
      EXPECT_TRUE(a.body.ends_with("</style>\xEF\xBF\xBD"));  // invalid UTF-8 replaced
    }
  }
}

TEST(PageAnswer, DirectiveUntouchedWithoutNonceOrHash) {
  Fixture f({{"/index.html", "<p>x</p>"}}, {}, {});
  PageAnswer a = answer_page(f.assets(), kPagePolicy, "/");
  EXPECT_EQ(header(a, "Content-Security-Policy"), kPagePolicy);
}

TEST(DecodeRequestPath, Table) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"/a%20b", "/a b"},
      {"/%2F", "//"},
      {"/%", "/%"},
      {"/%4", "/%4"},
      {"/%g1", "/%g1"},
      {"/%c3%a9", "/\xc3\xa9"},
      {"/%c3", "/\xEF\xBF\xBD"},
      {"/\xe0\x80\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/%ed%a0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"/\xf0\x9f\x98\x80", "/\xf0\x9f\x98\x80"},
      {"/\xf0\x9f\x98", "/\xEF\xBF\xBD"},  // one replacement for a cut sequence
  };
  for (const Row& r : rows) EXPECT_EQ(decode_request_path(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace desktop::context
