#include "base/url.h"

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/hex.h"
#include "base/strings.h"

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

// A part the parse has already checked, so its escapes are well formed.
std::string decoded(std::string_view s) {
  boost::urls::encoding_opts opt;
  opt.space_as_plus = false;
  return boost::urls::pct_string_view(s).decode(opt);
}

}  // namespace

struct Url::Reader {
  // `view` reads `url.text_` or a verbatim copy of it: the parts are kept as offsets into it.
  static void read(Url& url, const boost::urls::url_view_base& view) {
    const char* start = view.buffer().data();
    auto span = [start](std::string_view s) {
      return s.empty() ? Span{} : Span{static_cast<size_t>(s.data() - start), s.size()};
    };
    url.scheme_ = span(view.scheme());
    url.user_ = span(view.encoded_user());
    url.host_ = span(view.encoded_host());
    url.hostAddress_ = span(view.encoded_host_address());
    url.port_ = span(view.port());
    url.hostAndPort_ = span(view.encoded_host_and_port());
    url.path_ = span(view.encoded_path());
    url.query_ = span(view.encoded_query());
    url.hasAuthority_ = view.has_authority();
    url.hasUserinfo_ = view.has_userinfo();
    url.hasPassword_ = view.has_password();
    url.hasPort_ = view.has_port();
    url.hasQuery_ = view.has_query();
    switch (view.host_type()) {
      case boost::urls::host_type::ipv4:
        url.hostIsLoopback_ = view.host_ipv4_address().is_loopback();
        break;
      case boost::urls::host_type::ipv6:
        url.hostIsLoopback_ = view.host_ipv6_address().is_loopback();
        break;
      case boost::urls::host_type::name:
        url.hostIsLoopback_ = view.host() == "localhost";
        break;
      default:
        url.hostIsLoopback_ = false;
    }
  }

  template <typename Parse>
  static Result<Url> parse(std::string_view text, Parse parse) {
    Url url;
    url.text_ = std::string(text);
    auto parsed = checked(parse(url.text_));
    if (!parsed) return fail(Error(parsed.error().message()));
    read(url, *parsed);
    return url;
  }

  template <typename Change>
  static void change(Url& url, Change change) {
    boost::urls::url u(boost::urls::parse_uri(url.text_).value());
    change(u);
    url.text_ = std::string(u.buffer());
    read(url, u);
  }
};

std::string Url::host() const { return decoded(encodedHost()); }

std::string Url::hostAddress() const { return decoded(part(hostAddress_)); }

std::string Url::path() const { return decoded(encodedPath()); }

std::vector<Url::Param> Url::params() const {
  // Split here: Boost.URL 1.81 counts two parameters in the empty query of "?#" and reads the
  // second past the address, and its reading of a bare query string runs past the string's end.
  // Each part is decoded as its params() decodes them.
  std::vector<Param> out;
  if (!hasQuery_) return out;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  auto decode = [&](std::string_view s) { return boost::urls::pct_string_view(s).decode(opt); };
  std::string_view query = encodedQuery();
  while (true) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    size_t eq = param.find('=');
    out.push_back({decode(param.substr(0, eq)),
                   eq == std::string_view::npos ? std::string() : decode(param.substr(eq + 1))});
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

void Url::setScheme(std::string_view scheme) {
  Reader::change(*this, [&](boost::urls::url& u) { u.set_scheme(scheme); });
}

void Url::setEncodedHost(std::string_view host) {
  Reader::change(*this, [&](boost::urls::url& u) { u.set_encoded_host(host); });
}

void Url::removePort() {
  Reader::change(*this, [](boost::urls::url& u) { u.remove_port(); });
}

void Url::setEncodedPath(std::string_view path) {
  Reader::change(*this, [&](boost::urls::url& u) { u.set_encoded_path(path); });
}

void Url::normalizePath() {
  Reader::change(*this, [](boost::urls::url& u) { u.normalize_path(); });
}

void Url::removeFragment() {
  Reader::change(*this, [](boost::urls::url& u) { u.remove_fragment(); });
}

Result<Url> parseURI(std::string_view text) {
  return Url::Reader::parse(text, [](std::string_view s) { return boost::urls::parse_uri(s); });
}

Result<Url> parseAbsoluteURI(std::string_view text) {
  return Url::Reader::parse(text,
                            [](std::string_view s) { return boost::urls::parse_absolute_uri(s); });
}

std::string percentEncode(std::string_view text, std::string_view keep, bool spaceAsPlus) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(ch) || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hexDigit(c >> 4, HexCase::kUpper));
      out.push_back(hexDigit(c, HexCase::kUpper));
    }
  }
  return out;
}

}  // namespace base
