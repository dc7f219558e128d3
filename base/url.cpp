#include "base/url.h"

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>

namespace base {

namespace {

boost::system::result<boost::urls::url_view> checked(
    boost::system::result<boost::urls::url_view> parsed) {
  if (!parsed) return parsed;
  std::string_view path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') {
    return boost::urls::grammar::error::mismatch;
  }
  return parsed;
}

}  // namespace

boost::system::result<boost::urls::url_view> parseURI(std::string_view text) {
  return checked(boost::urls::parse_uri(text));
}

boost::system::result<boost::urls::url_view> parseAbsoluteURI(std::string_view text) {
  return checked(boost::urls::parse_absolute_uri(text));
}

}  // namespace base
