#include "desktop/src/shell/json.h"

#include <optional>
#include <set>
#include <vector>

namespace desktop::shell {

std::string jsonText(const Json& value) {
  std::string raw = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // The characters below occur only inside strings in JSON text, so replacing them keeps it valid.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<Json> parseJson(std::string_view text) {
  // The reader would keep the last of two members silently; the callback sees every key.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> twice;
  auto seen = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == Json::parse_event_t::key && !open.empty() && !twice) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!open.back().insert(key).second) twice = key;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), seen, false);
  if (value.is_discarded()) return base::fail(base::Error("malformed JSON"));
  if (twice) {
    return base::fail(base::Error(kDuplicateMember, "duplicate member " + base::quote(*twice)));
  }
  return value;
}

}  // namespace desktop::shell
