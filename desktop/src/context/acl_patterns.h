#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace desktop::context {

// A window or web-view label pattern: "*" stands for any run of characters (the empty run too),
// every other character stands for itself; matched case-sensitively against the whole label.
class LabelGlob {
 public:
  // Refuses the characters other glob dialects treat as special ("?", "[", "]", "{", "}", "\"),
  // so a pattern never means more than it seems to; the error names the position.
  static base::Result<LabelGlob> compile(std::string_view pattern);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> parts_;  // the literal runs between the stars
  bool exact_ = true;               // no star: the label must equal the text
  bool leadingStar_ = false;
  bool trailingStar_ = false;
};

// A page address as the access check sees it: scheme and host lower-cased, the port made
// explicit (the scheme's default port when the address names none).
struct PageAddress {
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;  // none for a scheme without a known default and no port given
};

// Parses an absolute address with an authority. Addresses with user information are refused:
// "https://ide.host@evil.example/" must never be taken for the IDE.
base::Result<PageAddress> parse_page_address(std::string_view url);

// The address-pattern form the program uses: "scheme://host[:port]/*". It matches every page
// of that scheme, host and port, whatever its path, query and fragment. Any other form fails
// to compile.
class AddressPattern {
 public:
  static base::Result<AddressPattern> compile(std::string_view pattern);

  bool matches(const PageAddress& page) const;
  // False for an address that does not parse or carries user information.
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  PageAddress want_;
};

}  // namespace desktop::context
