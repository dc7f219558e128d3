#pragma once

// Addresses read through Boost.URL, less the one reading where Boost.URL 1.81 parts from every
// other reader of the same text: it takes "http://127.0.0.1.example/" for the address 127.0.0.1
// followed by the path ".example/", so a host check would pass a name that the HTTP client and
// browsers then resolve elsewhere. After an authority a path is empty or begins with "/"; a
// reading that breaks this is refused.
//
// A Url keeps its own copy of the text, so it may outlive the string it was read from; the views
// it hands out live as long as the Url and its next change.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

class Url {
 public:
  // One query parameter, decoded ("+" read as a space).
  struct Param {
    std::string key;
    std::string value;
  };

  // The whole address: as read, or as the last change left it.
  const std::string& text() const { return text_; }

  // As written, not folded to lower case.
  std::string_view scheme() const { return part(scheme_); }

  bool hasAuthority() const { return hasAuthority_; }
  bool hasUserinfo() const { return hasUserinfo_; }
  bool hasPassword() const { return hasPassword_; }
  std::string_view encodedUser() const { return part(user_); }

  // "[::1]" for an IPv6 address; empty without an authority.
  std::string_view encodedHost() const { return part(host_); }
  std::string host() const;
  // The same without the brackets of an IP literal.
  std::string hostAddress() const;
  // A loopback IPv4 or IPv6 address, or the name "localhost" (after decoding).
  bool hostIsLoopback() const { return hostIsLoopback_; }

  // True for "host:" too, whose port is empty.
  bool hasPort() const { return hasPort_; }
  std::string_view port() const { return part(port_); }
  // Host, and ":" and port where written.
  std::string_view encodedHostAndPort() const { return part(hostAndPort_); }

  std::string_view encodedPath() const { return part(path_); }
  std::string path() const;

  bool hasQuery() const { return hasQuery_; }
  // Without the "?".
  std::string_view encodedQuery() const { return part(query_); }
  std::vector<Param> params() const;

  // Changes, each as Boost.URL's url makes it; the views handed out before are invalid after.
  void setScheme(std::string_view scheme);
  void setEncodedHost(std::string_view host);
  void removePort();
  void setEncodedPath(std::string_view path);
  // Removes "." and ".." segments.
  void normalizePath();
  void removeFragment();

 private:
  struct Span {
    size_t pos = 0;
    size_t len = 0;
  };
  // Defined in url.cpp, where Boost.URL's reading fills the parts.
  struct Reader;

  Url() = default;

  std::string_view part(Span s) const { return std::string_view(text_).substr(s.pos, s.len); }

  std::string text_;
  Span scheme_, user_, host_, hostAddress_, port_, hostAndPort_, path_, query_;
  bool hasAuthority_ = false;
  bool hasUserinfo_ = false;
  bool hasPassword_ = false;
  bool hostIsLoopback_ = false;
  bool hasPort_ = false;
  bool hasQuery_ = false;

  friend Result<Url> parseURI(std::string_view text);
  friend Result<Url> parseAbsoluteURI(std::string_view text);
};

// A URI (scheme, authority, path, query, fragment). The error's text is Boost.URL's reason.
Result<Url> parseURI(std::string_view text);
// An absolute URI: the same without a fragment.
Result<Url> parseAbsoluteURI(std::string_view text);

// `text` with each byte that is neither an ASCII letter or digit nor one of `keep` written as "%XX"
// in upper-case hex; with `spaceAsPlus`, a space is written "+" (the form encoding of queries).
std::string percentEncode(std::string_view text, std::string_view keep, bool spaceAsPlus = false);

}  // namespace base
