#pragma once

// Addresses read through Boost.URL, less the one reading where Boost.URL 1.81 parts from every
// other reader of the same text: it takes "http://127.0.0.1.example/" for the address 127.0.0.1
// followed by the path ".example/", so a host check would pass a name that the HTTP client and
// browsers then resolve elsewhere. After an authority a path is empty or begins with "/"; a
// reading that breaks this is refused.

#include <boost/system/result.hpp>
#include <boost/url/url_view.hpp>
#include <string_view>

namespace base {

// A URI (scheme, authority, path, query, fragment), as boost::urls::parse_uri reads it.
boost::system::result<boost::urls::url_view> parseURI(std::string_view text);
// An absolute URI (no fragment), as boost::urls::parse_absolute_uri reads it.
boost::system::result<boost::urls::url_view> parseAbsoluteURI(std::string_view text);

}  // namespace base
