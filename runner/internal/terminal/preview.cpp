#include "runner/internal/terminal/preview.h"

#include <utf8proc.h>

#include <array>

#include "base/strings.h"
#include "base/utf8.h"

namespace runner::terminal {
namespace {

constexpr size_t kPreviewWindow = 262144;
constexpr int kPromptLines = 200;
constexpr size_t kPromptMinChars = 12;
constexpr int kMeaningfulLines = 12;
constexpr size_t kPreviewChars = 96;
constexpr size_t kMarkerReach = 120;

constexpr std::array<std::string_view, 2> kPromptPrefixes = {"\u276F ", "> "};
constexpr std::array<std::string_view, 2> kPromptMarkers = {"% ", "$ "};
constexpr std::string_view kPromptHostChars = "@~/:";

// Agent tool chrome: key hints, mode banners and counters that say nothing about the work.
constexpr std::array<std::string_view, 19> kChrome = {
    "esc to interrupt",
    "bypass permissions",
    "shift+tab",
    "ctrl+t to",
    "to manage",
    "to cycle",
    "new task?",
    "/clear to save",
    "tokens)",
    "Enter to select",
    "Tab/Arrow",
    "Esc to cancel",
    "auto-copy",
    "thinking with high effort",
    "running stop hook",
    "[\u2026transcript gap:",
    "agent",
    "Context left",
    "\u23F5",
};

constexpr std::array<std::string_view, 10> kStatusWords = {
    "Brewed for",       "Baked for",   "Worked for",   "Crunched for", "Cogitated for",
    "Saut\u00e9ed for", "Churned for", "Simmered for", "Thinking",     "Pondering",
};

bool hasAnyPhrase(std::string_view line, const auto& phrases) {
  for (std::string_view p : phrases) {
    if (line.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// The first n characters of s.
std::string_view firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += text::decode(s, i).second;
  return s.substr(0, i);
}

std::string cut(std::string_view s) {
  if (text::charCount(s) <= kPreviewChars) return std::string(s);
  std::string out(base::trimUnicodeView(firstChars(s, kPreviewChars)));
  out += "\u2026";
  return out;
}

// Words of the line once punctuation is blanked, counted up to two.
int wordsAfterDroppingMarks(std::string_view line) {
  int words = 0;
  bool inWord = false;
  for (size_t i = 0; i < line.size();) {
    auto [c, n] = text::decode(line, i);
    i += n;
    bool blank = base::isUnicodeSpace(dropMarks(c));
    if (!blank && !inWord && ++words >= 2) return words;
    inWord = !blank;
  }
  return words;
}

}  // namespace

namespace text {

std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  char32_t cp = 0;
  size_t n = base::decodeUtf8(s, i, cp);
  if (n == 0) return {0xFFFD, 1};
  return {cp, n};
}

size_t charCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += decode(s, i).second) ++count;
  return count;
}

bool isLetter(char32_t c) {
  if (c < 0x80) return base::isAlpha(static_cast<char>(c));
  if (c == 0xFFFD) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}

bool isDigit(char32_t c) {
  if (c < 0x80) return base::isDigit(static_cast<char>(c));
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\n' || s[i] == '\r') {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace text

std::string stripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1B) {
      if (i + 1 < s.size() && s[i + 1] == '[') {
        size_t j = i + 2;
        while (j < s.size() && !base::isAlpha(s[j])) ++j;
        i = j < s.size() ? j + 1 : j;
      } else if (i + 1 < s.size() && s[i + 1] == ']') {
        size_t j = i + 2;
        for (; j < s.size(); ++j) {
          if (s[j] == '\a') {
            ++j;
            break;
          }
          if (s[j] == 0x1B && j + 1 < s.size() && s[j + 1] == '\\') {
            j += 2;
            break;
          }
        }
        i = j;
      } else if (i + 2 < s.size() &&
                 (s[i + 1] == '(' || s[i + 1] == ')' || s[i + 1] == '*' || s[i + 1] == '+')) {
        i += 3;
      } else {
        i = std::min(i + 2, s.size());
      }
      continue;
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      ++i;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

std::vector<std::string> previewLines(std::string_view raw) {
  std::string clean = stripANSI(raw);
  std::vector<std::string> out;
  // Splitting at both CR and LF already treats CR LF as one break, since empty parts drop.
  for (std::string_view part : text::splitLines(clean)) {
    out.emplace_back(base::trimUnicodeView(part));
  }
  return out;
}

char32_t dropMarks(char32_t c) {
  if (text::isLetter(c) || text::isDigit(c) || base::isUnicodeSpace(c)) return c;
  return ' ';
}

bool meaningful(std::string_view line) {
  if (text::charCount(line) < 3) return false;
  bool any = false;
  for (size_t i = 0; i < line.size() && !any;) {
    auto [c, n] = text::decode(line, i);
    any = text::isLetter(c) || text::isDigit(c);
    i += n;
  }
  if (!any) return false;
  if (hasAnyPhrase(line, kChrome) || hasAnyPhrase(line, kStatusWords)) return false;
  char last = line.back();
  if (last == '%' || last == '$' || last == '#' || last == '>') return false;
  if (line.ends_with("\u2026") || line.ends_with("...")) {
    return wordsAfterDroppingMarks(line) >= 2;
  }
  return true;
}

std::pair<std::string, bool> afterPrompt(std::string_view line) {
  for (std::string_view prefix : kPromptPrefixes) {
    if (line.substr(0, prefix.size()) == prefix) {
      std::string_view rest = base::trimUnicodeView(line.substr(prefix.size()));
      if (meaningful(rest)) return {std::string(rest), true};
    }
  }
  for (std::string_view marker : kPromptMarkers) {
    size_t at = line.rfind(marker);
    if (at == std::string_view::npos || at < 1 || at > kMarkerReach) continue;
    if (line.substr(0, at).find_first_of(kPromptHostChars) == std::string_view::npos) continue;
    std::string_view rest = base::trimUnicodeView(line.substr(at + marker.size()));
    if (meaningful(rest)) return {std::string(rest), true};
  }
  return {std::string(), false};
}

std::string Preview(std::string_view raw) {
  if (raw.empty()) return {};
  if (raw.size() > kPreviewWindow) raw = raw.substr(raw.size() - kPreviewWindow);
  std::vector<std::string> lines = previewLines(raw);

  std::string best;
  size_t bestChars = 0;
  int seen = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && seen < kPromptLines; ++it) {
    if (it->empty()) continue;
    ++seen;
    auto [typed, found] = afterPrompt(*it);
    if (!found) continue;
    size_t n = text::charCount(typed);
    if (n > bestChars) {
      best = std::move(typed);
      bestChars = n;
    }
  }
  if (bestChars >= kPromptMinChars) return cut(best);

  const std::string* longest = nullptr;
  size_t longestChars = 0;
  int counted = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && counted < kMeaningfulLines; ++it) {
    if (!meaningful(*it)) continue;
    ++counted;
    size_t n = text::charCount(*it);
    if (n > longestChars) {
      longest = &*it;
      longestChars = n;
    }
  }
  return longest != nullptr ? cut(*longest) : std::string();
}

}  // namespace runner::terminal
