#include "desktop/src/palette/clip_source.h"

#include <charconv>

#include "base/strings.h"
#include "base/utf8.h"

namespace desktop::palette {

namespace {

constexpr std::string_view kGone = "That clipboard entry is gone";

// The length of the character at s[i]; a byte that is not UTF-8 stands alone.
size_t charAt(std::string_view s, size_t i, char32_t& c) {
  size_t n = base::decodeUtf8(s, i, c);
  if (n == 0) {
    c = 0xFFFD;
    return 1;
  }
  return n;
}

size_t countChars(std::string_view s) {
  size_t count = 0;
  char32_t c;
  for (size_t i = 0; i < s.size(); i += charAt(s, i, c)) ++count;
  return count;
}

std::string characterCount(std::string_view s) {
  size_t n = countChars(s);
  return n == 1 ? "1 character" : std::to_string(n) + " characters";
}

}  // namespace

std::string preview_line(std::string_view text, size_t limit) {
  std::string line;
  line.reserve(text.size());
  size_t chars = 0;
  size_t cutAt = 0;  // the byte length of the first limit - 1 characters
  bool pendingSpace = false;
  char32_t c;
  for (size_t i = 0; i < text.size();) {
    size_t n = charAt(text, i, c);
    bool space = base::isUnicodeSpace(c);
    if (space) {
      pendingSpace = !line.empty();
    } else {
      if (pendingSpace) {
        if (++chars == limit) cutAt = line.size();
        line.push_back(' ');
        pendingSpace = false;
      }
      if (++chars == limit) cutAt = line.size();
      line.append(text.substr(i, n));
    }
    i += n;
  }
  if (chars <= limit) return line;
  if (limit == 0) return "";
  line.resize(cutAt);
  line += "…";
  return line;
}

std::optional<size_t> parse_row_index(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char ch : digits) {
    if (!base::isDigit(ch)) return std::nullopt;
  }
  size_t value = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::vector<PaletteItem> ClipSource::items(const PaletteContext& ctx,
                                           std::string_view query) const {
  std::vector<PaletteItem> out;
  PaletteItem save = new_palette_item("save", "Save clipboard to Vemora", "Clipboard", "☁");
  save.subtitle = "Encrypted here — visible on your other devices";
  save.keywords = {"save", "keep", "clipboard", "sync", "cloud", "devices"};
  save.boost = -2;
  out.push_back(std::move(save));

  PaletteItem secret =
      new_palette_item("save-secret", "Save clipboard as secret", "Clipboard", "✳");
  secret.subtitle = "Hidden behind dots; a shared link expires after one view";
  secret.keywords = {"secret", "password", "token", "save", "keep", "hidden"};
  secret.boost = -3;
  out.push_back(std::move(secret));

  if (ctx.clips.empty()) {
    PaletteItem empty = new_palette_item("empty", "Clipboard history", "Clipboard", "⎘");
    empty.subtitle = "Nothing copied since Vemora started — history lives in memory only";
    empty.keywords = {"clipboard", "clip", "paste", "history"};
    empty.runnable = false;
    out.push_back(std::move(empty));
    return out;
  }
  PaletteItem clear = new_palette_item("clear", "Clear clipboard history", "Clipboard", "⌫");
  clear.subtitle = std::to_string(ctx.clips.size()) + " of " + std::to_string(ctx.clip_limit) +
                   " remembered · memory only, never written to disk";
  clear.keywords = {"clipboard", "clear", "forget", "history", "privacy"};
  clear.boost = -14;
  out.push_back(std::move(clear));

  if (query.empty()) return out;
  for (size_t i = 0; i < ctx.clips.size(); ++i) {
    const std::string& clip = ctx.clips[i];
    PaletteItem row =
        new_palette_item("paste/" + std::to_string(i), preview_line(clip, 72), "Clipboard", "⎘");
    row.subtitle = characterCount(clip) + " · copy back to the clipboard";
    row.keywords = {"clipboard", "clip", "paste", "history"};
    row.boost = -6;
    out.push_back(std::move(row));
  }
  return out;
}

PaletteOutcome ClipSource::run(const PaletteContext& ctx, std::string_view key, std::string_view,
                               bool) const {
  if (key == "save") return outcome_with_action(action::SaveClip{false}, "Saving to Vemora…");
  if (key == "save-secret") return outcome_with_action(action::SaveClip{true}, "Saving secret…");
  if (key == "clear") {
    if (ctx.clips.empty()) return outcome_message("Clipboard history is empty");
    return outcome_with_action(action::ClearClips{},
                               "Forgot " + std::to_string(ctx.clips.size()) + " clipboard entries");
  }
  if (key == "empty") return outcome_message("Nothing copied yet — history is kept in memory only");
  if (key.starts_with("paste/")) {
    auto i = parse_row_index(key.substr(6));
    if (i && *i < ctx.clips.size()) {
      return outcome_with_action(action::CopyText{ctx.clips[*i]}, "Copied to the clipboard");
    }
  }
  return outcome_message(std::string(kGone));
}

}  // namespace desktop::palette
