#include "runner/internal/recall/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <array>
#include <unordered_map>

#include "base/hex.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace runner::recall {
namespace {

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = base::decodeUtf8(s, i, cp);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) base::appendUtf8(out, c);
  return out;
}

std::u32string_view trimSpace(std::u32string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && base::isUnicodeSpace(s[b])) ++b;
  while (e > b && base::isUnicodeSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

char32_t lower(char32_t c) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

bool isDecimal(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

const std::unordered_map<char32_t, std::string_view>& foldTable() {
  static const std::unordered_map<char32_t, std::string_view> table = {
      {U'а', "a"}, {U'б', "b"}, {U'в', "v"}, {U'г', "g"},  {U'д', "d"},  {U'е', "e"},  {U'ё', "e"},
      {U'ж', "j"}, {U'з', "z"}, {U'и', "i"}, {U'й', "i"},  {U'к', "k"},  {U'л', "l"},  {U'м', "m"},
      {U'н', "n"}, {U'о', "o"}, {U'п', "p"}, {U'р', "r"},  {U'с', "s"},  {U'т', "t"},  {U'у', "u"},
      {U'ф', "f"}, {U'х', "h"}, {U'ц', "c"}, {U'ч', "ch"}, {U'ш', "sh"}, {U'щ', "sh"}, {U'ъ', ""},
      {U'ы', "i"}, {U'ь', ""},  {U'э', "e"}, {U'ю', "u"},  {U'я', "a"},
  };
  return table;
}

bool isVowel(char32_t c) { return c == U'a' || c == U'e' || c == U'i' || c == U'o' || c == U'u'; }

}  // namespace

bool isLetterOrDecimal(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

std::string lastHeading(std::u32string_view text) {
  size_t end = text.size();
  while (true) {
    size_t nl = end == 0 ? std::u32string_view::npos : text.rfind(U'\n', end - 1);
    size_t begin = nl == std::u32string_view::npos ? 0 : nl + 1;
    std::u32string_view line = trimSpace(text.substr(begin, end - begin));
    if (!line.empty() && line.front() == U'#') return encode(line);
    if (nl == std::u32string_view::npos) return "";
    end = nl;
  }
}

std::vector<Chunk> Split(int size, int overlap, const Doc& doc) {
  if (size <= 0) size = 600;
  if (overlap < 0 || overlap >= size) overlap = size / 8;
  std::vector<Chunk> out;
  std::u32string text = decode(doc.Text);
  const size_t len = text.size();
  if (len == 0) return out;
  const size_t usize = static_cast<size_t>(size);
  const size_t look = usize / 4;
  size_t start = 0;
  int n = 0;
  while (true) {
    size_t nominal = start + usize;
    size_t end = nominal;
    if (nominal >= len) {
      end = len;
    } else {
      // Candidates run from the nominal end down to, not including, nominal - size/4.
      for (size_t e = nominal; e > nominal - look && e > 0; --e) {
        if (text[e - 1] == U'\n') {
          end = e;
          break;
        }
      }
    }
    std::u32string_view stretch = trimSpace(std::u32string_view(text).substr(start, end - start));
    if (!stretch.empty()) {
      std::string body = encode(stretch);
      std::string heading = lastHeading(std::u32string_view(text).substr(0, start));
      Chunk c;
      c.Text = !heading.empty() && stretch.front() != U'#' ? heading + "\n" + body : body;
      c.Key = fmt::format("{}:{}#{}", doc.Source, doc.ID, n);
      c.Source = doc.Source;
      c.DocID = doc.ID;
      c.Title = doc.Title;
      c.Ref = doc.Ref;
      c.At = doc.At;
      c.Hash = Hash(c.Text);
      out.push_back(std::move(c));
      ++n;
    }
    if (end >= len) break;
    size_t next = end - static_cast<size_t>(overlap);
    start = end >= static_cast<size_t>(overlap) && next > start ? next : start + 1;
  }
  return out;
}

std::string Hash(std::string_view text) { return base::hexEncode(base::sha256(text).substr(0, 8)); }

std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  std::u32string field;
  auto flush = [&] {
    if (field.size() >= 2 || (field.size() == 1 && isDecimal(field[0]))) {
      out.push_back(encode(field));
    }
    field.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t n = base::decodeUtf8(text, i, cp);
    if (n == 0) {
      cp = U'\uFFFD';
      n = 1;
    }
    i += n;
    cp = lower(cp);
    if (isLetterOrDecimal(cp)) {
      field.push_back(cp);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

std::string Fold(std::string_view token) {
  std::u32string chars = decode(token);
  for (char32_t& c : chars) c = lower(c);
  const auto& table = foldTable();
  std::u32string latin;
  latin.reserve(chars.size() + 4);
  for (size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (auto it = table.find(c); it != table.end()) {
      for (char l : it->second) latin.push_back(static_cast<char32_t>(l));
      continue;
    }
    switch (c) {
      case U'c': {
        char32_t next = i + 1 < chars.size() ? chars[i + 1] : 0;
        latin.push_back(next == U'e' || next == U'i' || next == U'y' ? U's' : U'k');
        break;
      }
      case U'q':
        latin.push_back(U'k');
        break;
      case U'w':
        latin.push_back(U'v');
        break;
      case U'y':
        latin.push_back(U'i');
        break;
      default:
        latin.push_back(c);
    }
  }
  if (latin.empty()) return "";
  std::u32string key;
  key.push_back(latin[0]);
  char32_t prev = latin[0];
  for (size_t i = 1; i < latin.size(); ++i) {
    char32_t c = latin[i];
    if (isVowel(c)) continue;
    if (c != prev) key.push_back(c);
    prev = c;
  }
  return encode(key);
}

}  // namespace runner::recall
