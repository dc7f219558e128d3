#include "core/run/text.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace core::run {

namespace {

std::string number(double d) {
  char sci[64];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";
  std::string_view s(sci, end - sci);
  size_t e = s.find('e');
  if (e == std::string_view::npos) return std::string(s);  // inf, nan
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) {
    std::string out(s.substr(0, e + 2));  // mantissa, "e" and the sign
    std::string_view digits = s.substr(e + 2);
    if (digits.size() < 2) out += '0';
    out += digits;
    return out;
  }
  char fixed[400];
  auto [fend, fec] = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
  return std::string(fixed, fend - fixed);
}

void append(std::string& out, const base::json::Value& v) {
  switch (v.type()) {
    case base::json::Value::value_t::null:
      out += "<nil>";
      return;
    case base::json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case base::json::Value::value_t::number_integer:
    case base::json::Value::value_t::number_unsigned:
    case base::json::Value::value_t::number_float:
      out += number(v.get<double>());
      return;
    case base::json::Value::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case base::json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ' ';
        first = false;
        append(out, item);
      }
      out += ']';
      return;
    }
    case base::json::Value::value_t::object: {
      std::vector<std::pair<std::string_view, const base::json::Value*>> entries;
      for (const auto& [k, item] : v.items()) entries.emplace_back(k, &item);
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [k, item] : entries) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        append(out, *item);
      }
      out += ']';
      return;
    }
    default:
      out += "<nil>";
  }
}

}  // namespace

std::string textForm(const base::json::Value& v) {
  std::string out;
  append(out, v);
  return out;
}

}  // namespace core::run
