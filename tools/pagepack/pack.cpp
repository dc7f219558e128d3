#include "tools/pagepack/pack.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/base64.h"
#include "base/fs.h"
#include "base/nonce_placeholders.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace tools::pagepack {

namespace {

namespace fs = std::filesystem;
using base::kScriptNoncePlaceholder;
using base::kStyleNoncePlaceholder;

// HTML's white space, which has no vertical tab (base::isSpace does).
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

size_t findNoCase(std::string_view hay, std::string_view needle, size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (base::equalFold(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

struct Attribute {
  std::string name;  // lower case
  std::string value;
};

struct Tag {
  std::string name;  // lower case
  std::vector<Attribute> attributes;
  size_t end = 0;  // offset just past the closing ">"
};

class Scanner {
 public:
  explicit Scanner(std::string_view html) : html_(html) {}

  base::Error error(size_t at, std::string_view what) const {
    size_t line = 1 + static_cast<size_t>(std::count(html_.begin(), html_.begin() + at, '\n'));
    return base::errorf("line {}: {}", line, what);
  }

  // Reads the start tag whose "<" is at `lt`.
  base::Result<Tag> startTag(size_t lt) const {
    Tag tag;
    size_t i = lt + 1;
    while (i < html_.size() && !isSpace(html_[i]) && html_[i] != '/' && html_[i] != '>') ++i;
    tag.name = base::lowerASCII(html_.substr(lt + 1, i - lt - 1));
    while (true) {
      while (i < html_.size() && (isSpace(html_[i]) || html_[i] == '/')) ++i;
      if (i >= html_.size()) return base::fail(error(lt, "unterminated <" + tag.name + "> tag"));
      if (html_[i] == '>') {
        tag.end = i + 1;
        return tag;
      }
      size_t nameStart = i;
      ++i;  // a name may begin with "=", as browsers read it
      while (i < html_.size() && !isSpace(html_[i]) && html_[i] != '/' && html_[i] != '>' &&
             html_[i] != '=') {
        ++i;
      }
      Attribute attr{base::lowerASCII(html_.substr(nameStart, i - nameStart)), {}};
      size_t j = i;
      while (j < html_.size() && isSpace(html_[j])) ++j;
      if (j < html_.size() && html_[j] == '=') {
        ++j;
        while (j < html_.size() && isSpace(html_[j])) ++j;
        if (j < html_.size() && (html_[j] == '"' || html_[j] == '\'')) {
          size_t close = html_.find(html_[j], j + 1);
          if (close == std::string_view::npos) {
            return base::fail(error(j, "unterminated value of attribute " + attr.name));
          }
          attr.value = std::string(html_.substr(j + 1, close - j - 1));
          i = close + 1;
        } else {
          size_t start = j;
          while (j < html_.size() && !isSpace(html_[j]) && html_[j] != '>') ++j;
          attr.value = std::string(html_.substr(start, j - start));
          i = j;
        }
      }
      tag.attributes.push_back(std::move(attr));
    }
  }

  std::string_view html_;
};

const Attribute* findAttr(const Tag& tag, std::string_view name) {
  for (const Attribute& a : tag.attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Where the raw text of a script or style element ends: its "</name" followed by a space, "/"
// or ">".
size_t rawTextEnd(std::string_view html, std::string_view name, size_t from) {
  std::string closer = "</" + std::string(name);
  size_t at = from;
  while ((at = findNoCase(html, closer, at)) != std::string_view::npos) {
    size_t after = at + closer.size();
    if (after < html.size() && (isSpace(html[after]) || html[after] == '/' || html[after] == '>')) {
      return at;
    }
    at = after;
  }
  return std::string_view::npos;
}

base::Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::fail(base::errorf("cannot open {}", base::quote(p.string())));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::fail(base::errorf("cannot read {}", base::quote(p.string())));
  return ss.str();
}

std::string cppString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7F || c == '?') {
      // Octal escapes have a fixed length, so no following character joins them; "?" is
      // escaped to keep trigraph-looking runs inert.
      out += fmt::format("\\{:03o}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

base::Result<std::vector<std::string>> check_page(std::string_view html) {
  Scanner sc(html);
  std::vector<std::string> scripts;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    size_t lt = i;
    if (html.substr(lt, 4) == "<!--") {
      size_t end = html.find("-->", lt + 4);
      if (end == std::string_view::npos) return base::fail(sc.error(lt, "unterminated comment"));
      i = end + 3;
      continue;
    }
    if (lt + 1 < html.size() &&
        (html[lt + 1] == '!' || html[lt + 1] == '?' || html[lt + 1] == '/')) {
      size_t end = html.find('>', lt);
      if (end == std::string_view::npos) return base::fail(sc.error(lt, "unterminated tag"));
      i = end + 1;
      continue;
    }
    if (lt + 1 >= html.size() || !base::isAlpha(html[lt + 1])) {
      i = lt + 1;  // a plain "<" in text
      continue;
    }
    auto tag = sc.startTag(lt);
    if (!tag) return base::fail(tag.error());
    for (const Attribute& a : tag->attributes) {
      if (a.name == "style") {
        return base::fail(sc.error(lt, fmt::format("<{}> has a style attribute; styles go in the "
                                                   "nonce-carrying <style> element",
                                                   tag->name)));
      }
      if (a.name.starts_with("on")) {
        return base::fail(sc.error(
            lt, fmt::format("<{}> has the inline event handler {}; attach handlers from the "
                            "page script",
                            tag->name, a.name)));
      }
    }
    i = tag->end;
    const std::string& name = tag->name;
    if (name == "script" || name == "style" || name == "textarea" || name == "title") {
      size_t close = rawTextEnd(html, name, tag->end);
      if (close == std::string_view::npos) {
        return base::fail(sc.error(lt, fmt::format("<{}> is never closed", name)));
      }
      std::string_view body = html.substr(tag->end, close - tag->end);
      if (name == "script" && findAttr(*tag, "src") == nullptr) {
        if (!scripts.empty()) {
          return base::fail(sc.error(lt, "a second inline script; a page holds one at most"));
        }
        if (body.find(kScriptNoncePlaceholder) != std::string_view::npos ||
            body.find(kStyleNoncePlaceholder) != std::string_view::npos) {
          return base::fail(
              sc.error(lt, "a nonce placeholder inside the inline script would break its hash"));
        }
        scripts.emplace_back(body);
      }
      if (name == "style") {
        const Attribute* nonce = findAttr(*tag, "nonce");
        if (nonce == nullptr || nonce->value != kStyleNoncePlaceholder) {
          return base::fail(
              sc.error(lt, fmt::format("<style> without nonce=\"{}\"", kStyleNoncePlaceholder)));
        }
      }
      i = close;
    }
  }
  return scripts;
}

std::string hash_source(std::string_view bytes) {
  return "'sha256-" + base::base64Encode(base::sha256(bytes)) + "'";
}

base::Result<std::string> brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(16);  // the bound is 0 only for sizes that overflow
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return base::fail(base::Error("brotli compression failed"));
  }
  out.resize(size);
  return out;
}

namespace {

base::Result<std::string> decompressKnown(std::string_view stream, size_t size) {
  std::string out(size, '\0');
  size_t got = size;
  if (BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()), &got,
                              reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      got != size) {
    return base::fail(base::Error("the compressed stream does not decompress to its source"));
  }
  return out;
}

}  // namespace

base::Result<PackedFolder> pack_folder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return base::fail(base::errorf("page folder {} is not a folder", base::quote(dir.string())));
  }
  std::vector<std::pair<std::string, fs::path>> found;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec)
    return base::fail(base::errorf("cannot list {}: {}", base::quote(dir.string()), ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::string leaf = p.filename().string();
    std::string key = "/" + p.lexically_relative(dir).generic_string();
    if (leaf.starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(st)) {
      return base::fail(base::errorf("{}: links are not packed", base::quote(key)));
    }
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) {
      return base::fail(base::errorf("{}: not a regular file", base::quote(key)));
    }
    found.emplace_back(std::move(key), p);
  }
  if (ec)
    return base::fail(base::errorf("cannot list {}: {}", base::quote(dir.string()), ec.message()));
  std::ranges::sort(found, {}, &std::pair<std::string, fs::path>::first);

  PackedFolder out;
  for (const auto& [key, path] : found) {
    auto source = readFile(path);
    if (!source) return base::fail(source.error());
    auto fileError = [&](const base::Error& e) {
      return base::fail(base::wrapf(e, "{}: {}", key));
    };
    if (!base::validUtf8(*source)) return fileError(base::Error("not UTF-8 text"));
    auto compressed = brotli_compress(*source);
    if (!compressed) return fileError(compressed.error());
    // Everything below reads the bytes back from the stored stream, so a hash can only describe
    // what the program will serve.
    auto stored = decompressKnown(*compressed, source->size());
    if (!stored) return fileError(stored.error());
    if (*stored != *source) {
      return fileError(base::Error("the compressed stream does not decompress to its source"));
    }
    if (key.ends_with(".js")) out.globalHashes.push_back(hash_source(*stored));
    if (key.ends_with(".html")) {
      auto scripts = check_page(*stored);
      if (!scripts) return fileError(scripts.error());
      if (!scripts->empty()) {
        PackedPage page{key, {}};
        for (const std::string& s : *scripts) page.scriptHashes.push_back(hash_source(s));
        out.pages.push_back(std::move(page));
      }
    }
    out.files.push_back(PackedFile{key, std::move(*compressed)});
  }
  return out;
}

std::string render_table(const PackedFolder& folder) {
  std::string s;
  s += "// Made by pagepack from the page folder at build time. Do not edit.\n";
  s += "#include \"desktop/src/context/page_assets.h\"\n\n";
  s += "namespace desktop::context {\n\nnamespace {\n\n";
  for (size_t i = 0; i < folder.files.size(); ++i) {
    const std::string& data = folder.files[i].compressed;
    s += fmt::format("// {}\nconstexpr unsigned char kFile{}[] = {{",
                     cppString(folder.files[i].key), i);
    for (size_t k = 0; k < data.size(); ++k) {
      s += k % 16 == 0 ? "\n    " : " ";
      s += fmt::format("0x{:02x},", static_cast<unsigned char>(data[k]));
    }
    s += "\n};\n\n";
  }
  auto assets = [&] {
    if (folder.files.empty()) return std::string("std::span<const AssetEntry>()");
    std::string t = "constexpr AssetEntry kAssets[] = {\n";
    for (size_t i = 0; i < folder.files.size(); ++i) {
      t += fmt::format("    {{{}, kFile{}}},\n", cppString(folder.files[i].key), i);
    }
    s += t + "};\n\n";
    return std::string("kAssets");
  }();
  auto hashList = [&](const std::vector<std::string>& hashes, const std::string& name) {
    std::string t = fmt::format("constexpr InlineHash {}[] = {{\n", name);
    for (const std::string& h : hashes)
      t += fmt::format("    {{HashKind::script, {}}},\n", cppString(h));
    s += t + "};\n\n";
  };
  std::string global = "std::span<const InlineHash>()";
  if (!folder.globalHashes.empty()) {
    hashList(folder.globalHashes, "kGlobal");
    global = "kGlobal";
  }
  std::string pages = "std::span<const PageHashEntry>()";
  if (!folder.pages.empty()) {
    for (size_t i = 0; i < folder.pages.size(); ++i) {
      hashList(folder.pages[i].scriptHashes, fmt::format("kPage{}", i));
    }
    s += "constexpr PageHashEntry kPages[] = {\n";
    for (size_t i = 0; i < folder.pages.size(); ++i) {
      s += fmt::format("    {{{}, kPage{}}},\n", cppString(folder.pages[i].key), i);
    }
    s += "};\n\n";
    pages = "kPages";
  }
  s += "}  // namespace\n\n";
  s += fmt::format("PageTables embedded_page_tables() {{ return PageTables{{{}, {}, {}}}; }}\n\n",
                   assets, global, pages);
  s += "}  // namespace desktop::context\n";
  return s;
}

base::Status write_if_changed(const fs::path& path, std::string_view text) {
  if (auto old = readFile(path); old && *old == text) return {};
  // A build output, readable like the other files of the build folder.
  return base::fs::writeFileAtomic(path.string(), text, 0644);
}

}  // namespace tools::pagepack
