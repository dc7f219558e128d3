// SEARCH/REPLACE blocks, their application to a file's text, and the line diff shown before a
// write.

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "runner/internal/vemcode/internal.h"

namespace runner::vemcode {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// Blanks, 5 to 9 of `c`, blanks, the word (when any), blanks: the whole line.
bool isMarker(std::string_view line, char c, std::string_view word) {
  std::string_view s = skipBlanks(line);
  size_t n = 0;
  while (n < s.size() && s[n] == c) ++n;
  if (n < 5 || n > 9) return false;
  s = skipBlanks(s.substr(n));
  if (!s.starts_with(word)) return false;
  s = skipBlanks(s.substr(word.size()));
  return s.empty();
}

bool isSearch(std::string_view l) { return isMarker(l, '<', "SEARCH"); }
bool isDivider(std::string_view l) { return isMarker(l, '=', ""); }
bool isReplace(std::string_view l) { return isMarker(l, '>', "REPLACE"); }
bool isFence(std::string_view l) {
  std::string_view s = skipBlanks(l);
  if (!s.starts_with("```")) return false;
  return skipBlanks(s.substr(3)).empty();
}

std::string joinLines(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// Go's strings.Split(s, "\n"): an empty text is one empty line.
std::vector<std::string> splitLines(std::string_view s) { return base::split(s, '\n'); }

// Lines for a diff: an empty text has none.
std::vector<std::string> diffLines(std::string_view s) {
  if (s.empty()) return {};
  return base::split(s, '\n');
}

std::string replaceFirst(std::string_view text, std::string_view part, std::string_view with) {
  size_t at = text.find(part);
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at));
  out += with;
  out += text.substr(at + part.size());
  return out;
}

bool hasNonSpace(std::string_view s) { return !base::trimUnicodeView(s).empty(); }

}  // namespace

ReadBlock readBlock(const std::vector<std::string>& lines, size_t index, std::string_view path) {
  ReadBlock r;
  if (index >= lines.size() || !isSearch(lines[index])) return r;
  size_t i = index + 1;
  size_t searchFrom = i;
  while (i < lines.size() && !isDivider(lines[i]) && !isFence(lines[i])) ++i;
  if (i >= lines.size() || !isDivider(lines[i])) return r;
  size_t searchTo = i;
  ++i;
  size_t replaceFrom = i;
  while (i < lines.size() && !isReplace(lines[i]) && !isFence(lines[i])) ++i;
  if (i >= lines.size() || !isReplace(lines[i])) return r;
  r.ok = true;
  r.block.Path = std::string(path);
  r.block.Search = joinLines(lines, searchFrom, searchTo);
  r.block.Replace = joinLines(lines, replaceFrom, i);
  r.next = i + 1;
  return r;
}

std::vector<EditBlock> ParseBlocks(std::string_view path, std::string_view text) {
  std::vector<std::string> lines = splitLines(text);
  std::vector<EditBlock> out;
  size_t i = 0;
  while (i < lines.size()) {
    ReadBlock r = readBlock(lines, i, path);
    if (r.ok) {
      out.push_back(std::move(r.block));
      i = r.next;
    } else if (!isSearch(lines[i])) {
      ++i;
    } else {
      break;
    }
  }
  return out;
}

std::string looseTrail(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

int countOf(std::string_view text, std::string_view part) {
  if (part.empty()) return 0;
  int n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

std::pair<std::optional<std::string>, Outcome> applyEditBlock(
    const std::optional<std::string>& current, const EditBlock& block) {
  if (block.Search.empty()) {
    if (current && hasNonSpace(*current)) return {std::nullopt, Outcome{"exists", 0, ""}};
    return {block.Replace, Outcome{"applied", 0, ""}};
  }
  if (!current) return {std::nullopt, Outcome{"not_found", 0, ""}};
  int n = countOf(*current, block.Search);
  if (n == 1)
    return {replaceFirst(*current, block.Search, block.Replace), Outcome{"applied", 0, ""}};
  if (n > 1) return {std::nullopt, Outcome{"ambiguous", n, ""}};
  std::string content = looseTrail(*current);
  std::string search = looseTrail(block.Search);
  n = countOf(content, search);
  if (n == 1) return {replaceFirst(content, search, block.Replace), Outcome{"applied", 0, ""}};
  if (n > 1) return {std::nullopt, Outcome{"ambiguous", n, ""}};
  return {std::nullopt, Outcome{"not_found", 0, ""}};
}

std::string editMessage(std::string_view status, int count, size_t index, size_t total) {
  std::string suffix = total > 1 ? fmt::format(" (change {} of {})", index + 1, total) : "";
  if (status == "exists")
    return "this file already exists, and the change would create it from scratch";
  if (status == "ambiguous") {
    return fmt::format("the text to replace appears {} times{} — too ambiguous to apply safely",
                       count, suffix);
  }
  if (status == "not_found") {
    return "the text to replace is not in this file" + suffix +
           " — it may have changed since the answer was written";
  }
  return "";
}

std::pair<std::optional<std::string>, Outcome> ApplyFileEdit(
    const std::optional<std::string>& current, std::string_view /*path*/,
    const std::vector<EditBlock>& blocks) {
  if (blocks.empty()) {
    if (current) return {current, Outcome{"applied", 0, ""}};
    return {std::nullopt, Outcome{"not_found", 0, "no edit blocks in this change"}};
  }
  std::optional<std::string> content = current;
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto [next, outcome] = applyEditBlock(content, blocks[i]);
    if (!outcome.OK()) {
      outcome.Message = editMessage(outcome.Status, outcome.Count, i, blocks.size());
      return {std::nullopt, outcome};
    }
    content = std::move(next);
  }
  return {content, Outcome{"applied", 0, ""}};
}

std::vector<DiffRow> DiffRows(std::string_view oldText, std::string_view newText, size_t context) {
  std::vector<std::string> a = diffLines(oldText);
  std::vector<std::string> b = diffLines(newText);
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  size_t s = 0;
  while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  std::vector<DiffRow> rows;
  for (size_t i = p > context ? p - context : 0; i < p; ++i) rows.push_back({"ctx", a[i]});
  for (size_t i = p; i < a.size() - s; ++i) rows.push_back({"del", a[i]});
  for (size_t i = p; i < b.size() - s; ++i) rows.push_back({"add", b[i]});
  size_t tail = a.size() - s;
  for (size_t i = tail; i < a.size() && i < tail + context; ++i) rows.push_back({"ctx", a[i]});
  return rows;
}

std::pair<int, int> CountChanges(std::string_view oldText, std::string_view newText) {
  int add = 0;
  int del = 0;
  for (const auto& r : DiffRows(oldText, newText, 0)) {
    add += r.Kind == "add";
    del += r.Kind == "del";
  }
  return {add, del};
}

std::string RenderDiff(const std::vector<DiffRow>& rows, const Palette& pal) {
  std::string out;
  for (const auto& r : rows) {
    if (r.Kind == "add") {
      out += pal.Add + "+ " + visible(r.Text) + pal.Reset + "\n";
    } else if (r.Kind == "del") {
      out += pal.Del + "- " + visible(r.Text) + pal.Reset + "\n";
    } else {
      out += pal.Dim + "  " + visible(r.Text) + pal.Reset + "\n";
    }
  }
  return out;
}

bool unprintable(char32_t c) { return c < 32 || c == 127 || (c >= 128 && c <= 159); }

std::string visible(std::string_view text) {
  bool any = false;
  for (size_t i = 0; i < text.size() && !any;) {
    char32_t cp = 0;
    size_t n = base::decodeUtf8(text, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    any = unprintable(cp);
    i += n;
  }
  if (!any) return std::string(text);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = base::decodeUtf8(text, i, cp);
    if (n == 0) {
      out += "\uFFFD";
      ++i;
      continue;
    }
    if (cp == '\n' || cp == '\t' || !unprintable(cp)) {
      out.append(text.substr(i, n));
    } else if (cp == 27) {
      out += "\\e";
    } else if (cp == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\x{:02x}", static_cast<uint32_t>(cp));
    }
    i += n;
  }
  return out;
}

}  // namespace runner::vemcode
