#include "runner/internal/terminal/waiting.h"

#include <array>

#include "base/strings.h"
#include "base/utf8.h"
#include "runner/internal/terminal/preview.h"

namespace runner::terminal {
namespace {

constexpr size_t kBusyWindow = 1200;
constexpr size_t kQuestionWindow = 200;
constexpr size_t kSuffixLines = 2;

// A program that says how to interrupt it is working, whatever else is on screen.
constexpr std::array<std::string_view, 4> kBusyMarkers = {"esctointerrupt", "ctrl+ctointerrupt",
                                                          "ctrl+ctostop", "esctocancel,ctrl+c"};
constexpr std::array<std::string_view, 5> kQuestionMarkers = {
    "entertoselect", "doyouwantto", "doyoutrustthefiles", "allowcommand", "pressentertocontinue"};
constexpr std::array<std::string_view, 8> kPromptSuffixes = {
    "password:", "passphrase:", "[y/n]",     "(y/n)",
    "(yes/no)",  "overwrite?",  "continue?", "proceed?"};

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the escape sequence starting at raw[i] (an ESC), 0 when none of the forms matches.
size_t escapeAt(std::string_view raw, size_t i) {
  size_t n = raw.size();
  if (i + 1 >= n) return 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(raw[k]); };
  unsigned char next = at(i + 1);
  if (next == '[') {
    size_t j = i + 2;
    while (j < n && (inRange(at(j), '0', '9') || at(j) == ';' || at(j) == '?')) ++j;
    while (j < n && inRange(at(j), 0x20, 0x2F)) ++j;
    if (j < n && inRange(at(j), 0x40, 0x7E)) return j + 1 - i;
    return 0;
  }
  if (next == ']' || next == 'P') {
    size_t j = i + 2;
    while (j < n && at(j) != 0x07 && at(j) != 0x1B) ++j;
    if (j < n && at(j) == 0x07) return j + 1 - i;
    if (j + 1 < n && at(j) == 0x1B && at(j + 1) == '\\') return j + 2 - i;
    return j - i;
  }
  if ((next == '(' || next == ')') && i + 2 < n &&
      (at(i + 2) == 'A' || at(i + 2) == 'B' || at(i + 2) == '0')) {
    return 3;
  }
  if (next == '=' || next == '>') return 2;
  return 0;
}

bool isDropped(unsigned char c) { return c <= 0x08 || inRange(c, 0x0B, 0x1F) || c == 0x7F; }

std::string_view lastBytes(std::string_view s, size_t n) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

bool containsAny(std::string_view s, const auto& markers) {
  for (std::string_view m : markers) {
    if (s.find(m) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string removeEscapes(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == 0x1B) {
      if (size_t len = escapeAt(raw, i); len > 0) {
        i += len;
        continue;
      }
    }
    if (isDropped(c)) {
      ++i;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

std::vector<std::string_view> lastLines(std::string_view t, size_t n) {
  std::vector<std::string_view> out;
  auto parts = text::splitLines(t);
  for (auto it = parts.rbegin(); it != parts.rend() && out.size() < n; ++it) {
    std::string_view line = base::trimUnicodeView(*it);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

bool waitingIn(std::string_view raw) {
  // Bytes that are not UTF-8 read as U+FFFD before the case fold.
  std::string t = base::lowerUnicode(base::replaceInvalidUtf8(removeEscapes(raw)));
  std::string squeezed;
  squeezed.reserve(t.size());
  for (char c : t) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') squeezed += c;
  }
  if (squeezed.empty()) return false;
  if (containsAny(lastBytes(squeezed, kBusyWindow), kBusyMarkers)) return false;
  if (containsAny(lastBytes(squeezed, kQuestionWindow), kQuestionMarkers)) return true;
  for (std::string_view line : lastLines(t, kSuffixLines)) {
    for (std::string_view suffix : kPromptSuffixes) {
      if (line.size() >= suffix.size() && line.substr(line.size() - suffix.size()) == suffix) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace runner::terminal
