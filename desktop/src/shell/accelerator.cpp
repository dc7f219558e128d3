#include "desktop/src/shell/accelerator.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace desktop::shell {

base::Result<std::string> gtkAccelerator(std::string_view accelerator) {
  static const std::array<std::pair<std::string_view, std::string_view>, 13> kMods = {{
      {"cmdorctrl", "<Control>"},
      {"commandorcontrol", "<Control>"},
      {"cmdorcontrol", "<Control>"},
      {"commandorctrl", "<Control>"},
      {"ctrl", "<Control>"},
      {"control", "<Control>"},
      {"alt", "<Alt>"},
      {"option", "<Alt>"},
      {"shift", "<Shift>"},
      {"super", "<Super>"},
      {"cmd", "<Super>"},
      {"command", "<Super>"},
      {"meta", "<Super>"},
  }};
  static const std::array<std::pair<std::string_view, std::string_view>, 27> kKeys = {{
      {"space", "space"},
      {"enter", "Return"},
      {"return", "Return"},
      {"tab", "Tab"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"plus", "plus"},
      {"minus", "minus"},
      {"comma", "comma"},
      {"period", "period"},
      {"slash", "slash"},
      {"backslash", "backslash"},
      {"semicolon", "semicolon"},
      {"quote", "apostrophe"},
      {"backquote", "grave"},
      {"equal", "equal"},
  }};
  auto bad = [&] {
    return base::fail(base::errorf("bad accelerator {}", base::quote(accelerator)));
  };

  std::vector<std::string_view> parts;
  std::string_view rest = accelerator;
  while (!rest.empty()) {
    size_t plus = rest.find('+', 1);  // a lone "+" key may stand last
    parts.push_back(base::trimView(rest.substr(0, plus), " \t"));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (parts.empty()) return bad();

  std::vector<std::string_view> mods;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name = base::lowerASCII(parts[i]);
    auto it = std::find_if(kMods.begin(), kMods.end(), [&](auto& m) { return m.first == name; });
    if (it == kMods.end()) return bad();
    if (std::find(mods.begin(), mods.end(), it->second) == mods.end()) mods.push_back(it->second);
  }
  std::string_view keyText = parts.back();
  if (keyText.empty()) return bad();
  std::string key;
  std::string name = base::lowerASCII(keyText);
  if (auto it = std::find_if(kKeys.begin(), kKeys.end(), [&](auto& k) { return k.first == name; });
      it != kKeys.end()) {
    key = std::string(it->second);
  } else if (keyText.size() == 1 && keyText[0] > ' ' &&
             static_cast<unsigned char>(keyText[0]) < 0x7f) {
    static constexpr std::string_view kPunct = "+-,./\\;'`=[]";
    static constexpr std::array<std::string_view, 12> kPunctNames = {
        "plus",      "minus",      "comma", "period", "slash",       "backslash",
        "semicolon", "apostrophe", "grave", "equal",  "bracketleft", "bracketright"};
    size_t at = kPunct.find(keyText[0]);
    key = at == std::string_view::npos ? name : std::string(kPunctNames[at]);
  } else if (name.size() >= 2 && name[0] == 'f' &&
             std::all_of(name.begin() + 1, name.end(), base::isDigit)) {
    // More than two digits is never a key, and would not fit an int.
    if (name.size() > 3) return bad();
    int n = std::stoi(name.substr(1));
    if (n < 1 || n > 24) return bad();
    key = "F" + std::to_string(n);
  } else if (name.starts_with("key") && name.size() == 4 && base::isLower(name[3])) {
    key = name.substr(3);
  } else if (name.starts_with("digit") && name.size() == 6 && base::isDigit(name[5])) {
    key = name.substr(5);
  } else {
    return bad();
  }
  std::string out;
  for (auto m : mods) out += m;
  return out + key;
}

}  // namespace desktop::shell
