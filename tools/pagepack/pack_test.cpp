#include "tools/pagepack/pack.h"

#include <brotli/decode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/nonce_placeholders.h"

namespace tools::pagepack {
namespace {

namespace fs = std::filesystem;

const std::string kNonce = std::string(base::kStyleNoncePlaceholder);

std::string page(std::string_view head, std::string_view body) {
  return "<!doctype html>\n<html><head>" + std::string(head) + "</head><body>" + std::string(body) +
         "</body></html>\n";
}

std::string goodStyle() { return "<style nonce=\"" + kNonce + "\">p{color:red}</style>"; }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pagepack-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const std::string& rel, std::string_view text) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string decompress(const std::string& stream, size_t size) {
  std::string out(size + 1, '\0');
  size_t got = out.size();
  auto r = BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()),
                                   &got, reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_EQ(r, BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(got);
  return out;
}

struct BadPage {
  const char* name;
  std::string html;
  const char* error;  // part of the refusal
};

TEST(CheckPage, RefusesPagesTheirPolicyWouldBreak) {
  const std::string style = goodStyle();
  const BadPage cases[] = {
      {"two inline scripts", page(style, "<script>a()</script><script>b()</script>"),
       "second inline script"},
      {"two inline scripts around a file script",
       page(style, "<script>a()</script><script src=\"x.js\"></script><SCRIPT>b()</SCRIPT>"),
       "second inline script"},
      {"event handler", page(style, "<button onclick=\"go()\">Go</button>"),
       "inline event handler onclick"},
      {"event handler in capitals", page(style, "<body ONLOAD='go()'>"),
       "inline event handler onload"},
      {"unquoted event handler", page(style, "<img src=x.png onerror=go()>"),
       "inline event handler onerror"},
      {"style attribute", page(style, "<p style=\"color:red\">x</p>"), "style attribute"},
      {"style attribute without value", page(style, "<p STYLE>x</p>"), "style attribute"},
      {"style without nonce", page("<style>p{}</style>", ""), "<style> without nonce"},
      {"style with another nonce", page("<style nonce=\"abc\">p{}</style>", ""),
       "<style> without nonce"},
      {"second style without nonce", page(style + "<style>q{}</style>", ""),
       "<style> without nonce"},
      {"placeholder in script", page(style, "<script>x='" + kNonce + "'</script>"),
       "nonce placeholder inside the inline script"},
      {"script never closed", page(style, "<script>a()"), "<script> is never closed"},
      {"tag never closed", "<html><body><p class=\"a\"", "unterminated"},
      {"comment never closed", page(style, "<!-- note"), "unterminated comment"},
  };
  for (const BadPage& c : cases) {
    auto r = check_page(c.html);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

TEST(CheckPage, ReportsTheLine) {
  auto r = check_page("<html>\n<body>\n<p style=\"x\">\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("line 3: ")) << r.error().message();
}

TEST(CheckPage, AcceptsWhatThePolicyAdmits) {
  struct Good {
    const char* name;
    std::string html;
    std::vector<std::string> scripts;
  };
  const std::string style = goodStyle();
  const Good cases[] = {
      {"no script", page(style, "<p>x</p>"), {}},
      {"one inline script, body kept byte for byte",
       page(style, "<script>\n  run(1 < 2);\n</script>\n"),
       {"\n  run(1 < 2);\n"}},
      {"file scripts are not inline",
       page(style, "<script src=\"vendor/mox.js\"></script><script>go()</script>"),
       {"go()"}},
      {"markup inside a comment is not read", page(style, "<!-- <script>x()</script> -->"), {}},
      {"markup inside the script is not read",
       page(style, "<script>s = '<p style=1 onclick=2>';</script>"),
       {"s = '<p style=1 onclick=2>';"}},
      {"unquoted placeholder", page("<style nonce=" + kNonce + ">p{}</style>", ""), {}},
      {"attribute values may mention handlers",
       page(style, "<a title=\"onclick=x style=y\" data-on=\"1\">x</a>"),
       {}},
      {"a script closer needs its delimiter",
       page(style, "<script>a = '</scripts>';</script>"),
       {"a = '</scripts>';"}},
      {"plain less-than in text", page(style, "<p>1 < 2 <3</p>"), {}},
      {"title text is raw", "<title>a <b style=x></title>" + style, {}},
  };
  for (const Good& c : cases) {
    auto r = check_page(c.html);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.scripts) << c.name;
  }
}

TEST(HashSource, IsTheBase64OfTheSha256) {
  EXPECT_EQ(hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(hash_source("x").size(), 53u);
}

TEST(PackFolder, RoundTripAndHashes) {
  TempDir dir;
  const std::string script = "\n  document.title = 'ok';\n";
  const std::string index = page(goodStyle(), "<script>" + script + "</script>");
  const std::string js = "window.x = 1;\n";
  const std::string css = ".a { color: blue; }\n";
  dir.write("index.html", index);
  dir.write("vendor/a.js", js);
  dir.write("vendor/a.css", css);
  dir.write("plain.html", page(goodStyle(), "<p>none</p>"));
  dir.write(".index.html.swp", "\xff\xfe junk");
  dir.write(".hidden/x.html", "<p style=x>");

  auto packed = pack_folder(dir.path());
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  std::vector<std::string> keys;
  for (const auto& f : packed->files) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/index.html", "/plain.html", "/vendor/a.css",
                                            "/vendor/a.js"}));
  const std::string sources[] = {index, page(goodStyle(), "<p>none</p>"), css, js};
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(decompress(packed->files[i].compressed, sources[i].size()), sources[i]) << keys[i];
  }
  EXPECT_EQ(packed->globalHashes, std::vector<std::string>{hash_source(js)});
  ASSERT_EQ(packed->pages.size(), 1u);  // the page without inline script has no entry
  EXPECT_EQ(packed->pages[0].key, "/index.html");
  EXPECT_EQ(packed->pages[0].scriptHashes, std::vector<std::string>{hash_source(script)});
}

TEST(PackFolder, RefusesBadFolders) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    const char* error;
  };
  const Case cases[] = {
      {"bad page in a sub-folder",
       [](const TempDir& d) { d.write("sub/p.html", page(goodStyle(), "<p style=x>")); },
       "/sub/p.html: line 2: <p> has a style attribute"},
      {"not UTF-8", [](const TempDir& d) { d.write("a.css", "p{}\xc3\x28"); },
       "/a.css: not UTF-8 text"},
      {"link",
       [](const TempDir& d) {
         d.write("a.js", "1");
         fs::create_symlink(d.path() / "a.js", d.path() / "b.js");
       },
       "\"/b.js\": links are not packed"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.setup(dir);
    auto r = pack_folder(dir.path());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.name << ": " << r.error().message();
  }
  auto missing = pack_folder("/nonexistent/page/folder");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("is not a folder"), std::string::npos);
}

TEST(RenderTable, NamesEveryKeyAndHash) {
  PackedFolder f;
  f.files = {{"/a\"b.html", std::string("\x01\x02", 2)}};
  f.globalHashes = {"'sha256-g'"};
  f.pages = {{"/a\"b.html", {"'sha256-p'"}}};
  std::string src = render_table(f);
  EXPECT_NE(src.find("{\"/a\\\"b.html\", kFile0}"), std::string::npos) << src;
  EXPECT_NE(src.find("0x01, 0x02,"), std::string::npos);
  EXPECT_NE(src.find("{HashKind::script, \"'sha256-g'\"}"), std::string::npos);
  EXPECT_NE(src.find("PageTables{kAssets, kGlobal, kPages}"), std::string::npos);

  std::string empty = render_table(PackedFolder{});
  EXPECT_NE(empty.find("PageTables{std::span<const AssetEntry>(), std::span<const "
                       "InlineHash>(), std::span<const PageHashEntry>()}"),
            std::string::npos)
      << empty;
}

TEST(WriteIfChanged, KeepsAnUnchangedFile) {
  TempDir dir;
  fs::path out = dir.path() / "t.cpp";
  ASSERT_TRUE(write_if_changed(out, "one").has_value());
  struct stat before {};
  ASSERT_EQ(stat(out.c_str(), &before), 0);
  ASSERT_TRUE(write_if_changed(out, "one").has_value());
  struct stat same {};
  ASSERT_EQ(stat(out.c_str(), &same), 0);
  EXPECT_EQ(before.st_ino, same.st_ino);  // not replaced
  ASSERT_TRUE(write_if_changed(out, "two").has_value());
  EXPECT_EQ(readFile(out), "two");
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path(), out) << "left behind";
  }
}

int runPacker(const std::vector<std::string>& args, const fs::path& errFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  std::string bin = PAGEPACK_BIN;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PagepackProgram, WritesTheTableOrRefuses) {
  TempDir dir;
  dir.write("ui/index.html", page(goodStyle(), "<script>go()</script>"));
  fs::path out = dir.path() / "table.cpp";
  fs::path err = dir.path() / "err.txt";
  EXPECT_EQ(runPacker({(dir.path() / "ui").string(), out.string()}, err), 0);
  EXPECT_NE(readFile(out).find("embedded_page_tables()"), std::string::npos);

  dir.write("ui/palette.html", page(goodStyle(), "<b onmouseover=\"x()\">"));
  fs::remove(out);
  EXPECT_EQ(runPacker({(dir.path() / "ui").string(), out.string()}, err), 1);
  EXPECT_NE(readFile(err).find("pagepack: /palette.html: line 2: <b> has the inline event "
                               "handler onmouseover"),
            std::string::npos)
      << readFile(err);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(runPacker({"only-one"}, err), 2);
}

}  // namespace
}  // namespace tools::pagepack
