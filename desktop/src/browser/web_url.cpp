#include "desktop/src/browser/web_url.h"

#include <charconv>

#include "base/strings.h"
#include "base/url.h"

namespace desktop::browser {

namespace {

// A scheme is a letter, then letters, digits, "+", "-" or ".", up to the first ":".
bool hasScheme(std::string_view s) {
  if (s.empty() || !base::isAlpha(s[0])) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return true;
    if (!base::isAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Leading and trailing C0 controls and spaces go, tabs and line breaks anywhere.
std::string cleaned(std::string_view in) {
  size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (size_t i = b; i < e; ++i) {
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out.push_back(in[i]);
  }
  return out;
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::expected<WebUrl, std::string> parse_web_url(std::string_view text) {
  std::string input = cleaned(text);
  if (!hasScheme(input)) return std::unexpected("relative URL without a base");
  auto parsed = base::parseURI(input);
  if (!parsed) return std::unexpected(parsed.error().message());
  base::Url& u = *parsed;
  WebUrl w;
  w.scheme = base::lowerASCII(u.scheme());
  u.setScheme(w.scheme);
  bool special = default_port(w.scheme).has_value() || w.scheme == "file";
  if (u.hasAuthority()) {
    w.host = base::lowerASCII(u.encodedHost());
    u.setEncodedHost(w.host);
    w.hasUserinfo = u.hasUserinfo() && !u.encodedUser().empty();
    w.hasPassword = u.hasPassword();
    w.user = std::string(u.encodedUser());
    if (u.hasPort()) {
      if (u.port().empty()) {
        u.removePort();
      } else {
        std::string_view digits = u.port();
        unsigned n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec != std::errc() || end != digits.data() + digits.size() || n > 65535) {
          return std::unexpected("invalid port number");
        }
        auto p = static_cast<uint16_t>(n);
        if (special && default_port(w.scheme) == p) {
          u.removePort();
        } else {
          w.port = p;
        }
      }
    }
    if (special && u.encodedPath().empty()) u.setEncodedPath("/");
  }
  if (special) u.normalizePath();
  w.text = u.text();
  u.removeFragment();
  w.withoutFragment = u.text();
  return w;
}

}  // namespace desktop::browser
