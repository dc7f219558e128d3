#pragma once

// Web addresses as the engine and the pages write them: read by base::parseURI, then brought into
// the form a WHATWG parser gives (lower-case scheme and host, no default port, "/" for the empty
// path of an address with a host, no dot segments).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::browser {

struct WebUrl {
  std::string scheme;            // lower case
  std::string host;              // lower case; empty without an authority
  std::optional<uint16_t> port;  // written and not the scheme's default
  bool hasUserinfo = false;
  bool hasPassword = false;
  std::string user;
  std::string text;             // the whole normalised address
  std::string withoutFragment;  // the same without "#" and what follows
};

// The error is the parser's reason ("relative URL without a base" for a text without a scheme).
std::expected<WebUrl, std::string> parse_web_url(std::string_view text);

// The scheme's default port for the special schemes; none for the others.
std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace desktop::browser
