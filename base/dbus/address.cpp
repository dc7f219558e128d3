#include "base/dbus/address.h"

#include "base/hex.h"
#include "base/strings.h"

namespace base::dbus {

namespace {

Result<std::string> unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 2 >= v.size()) return fail(errorf("a bad escape in {}", quote(v)));
    int hi = hexDigitValue(v[i + 1]), lo = hexDigitValue(v[i + 2]);
    if (hi < 0 || lo < 0) return fail(errorf("a bad escape in {}", quote(v)));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

Result<std::vector<Endpoint>> parseAddress(std::string_view address) {
  std::vector<Endpoint> out;
  for (std::string_view entry : split(address, ';')) {
    if (entry.empty()) continue;
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) {
      return fail(errorf("the D-Bus address {} names no transport", quote(entry)));
    }
    std::string_view transport = entry.substr(0, colon);
    Endpoint e;
    bool found = false;
    for (std::string_view pair : split(entry.substr(colon + 1), ',')) {
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || eq == 0) {
        return fail(errorf("the D-Bus address {} has a bad key-value pair", quote(entry)));
      }
      auto value = unescape(pair.substr(eq + 1));
      if (!value) return fail(value.error());
      std::string_view key = pair.substr(0, eq);
      if (transport == "unix" && (key == "path" || key == "abstract") && !found) {
        e.path = std::move(*value);
        e.abstract = key == "abstract";
        found = !e.path.empty();
      }
    }
    if (found) out.push_back(std::move(e));
  }
  if (out.empty()) {
    return fail(errorf("the D-Bus address {} has no Unix socket to connect to", quote(address)));
  }
  return out;
}

}  // namespace base::dbus
