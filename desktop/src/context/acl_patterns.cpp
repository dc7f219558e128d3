#include "desktop/src/context/acl_patterns.h"

#include <charconv>

#include "base/strings.h"
#include "base/url.h"

namespace desktop::context {

namespace {

constexpr std::string_view kGlobSpecials = "?[]{}\\";

std::optional<uint16_t> defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

std::optional<uint16_t> readPort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

bool validScheme(std::string_view s) {
  if (s.empty() || !base::isLower(s[0])) return false;
  for (char c : s) {
    if (!base::isLower(c) && !base::isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Lower-case DNS names and IPv4 literals; no empty labels.
bool validHost(std::string_view h) {
  if (h.empty() || h.front() == '.' || h.back() == '.') return false;
  char prev = 0;
  for (char c : h) {
    if (!base::isLower(c) && !base::isDigit(c) && c != '-' && c != '.') return false;
    if (c == '.' && prev == '.') return false;
    prev = c;
  }
  return true;
}

}  // namespace

base::Result<LabelGlob> LabelGlob::compile(std::string_view pattern) {
  LabelGlob g;
  g.text_ = std::string(pattern);
  std::string run;
  bool sawStar = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (kGlobSpecials.find(c) != std::string_view::npos) {
      return base::fail(base::errorf("label pattern {}: character {} at position {} is not allowed",
                                     base::quote(pattern), base::quote(std::string_view(&c, 1)),
                                     i));
    }
    if (c == '*') {
      if (i == 0) g.leadingStar_ = true;
      sawStar = true;
      if (!run.empty()) g.parts_.push_back(std::move(run));
      run.clear();
      continue;
    }
    run.push_back(c);
  }
  if (!run.empty()) g.parts_.push_back(std::move(run));
  g.trailingStar_ = !pattern.empty() && pattern.back() == '*';
  g.exact_ = !sawStar;
  return g;
}

bool LabelGlob::matches(std::string_view label) const {
  if (exact_) return label == text_;
  size_t pos = 0;
  size_t end = label.size();
  size_t first = 0;
  size_t last = parts_.size();
  if (!leadingStar_) {
    const std::string& p = parts_.front();
    if (!label.starts_with(p)) return false;
    pos = p.size();
    first = 1;
  }
  if (!trailingStar_ && last > first) {
    const std::string& p = parts_.back();
    if (label.size() < p.size() || !label.ends_with(p)) return false;
    end = label.size() - p.size();
    if (end < pos) return false;
    --last;
  }
  for (size_t i = first; i < last; ++i) {
    std::string_view window = label.substr(pos, end - pos);
    size_t at = window.find(parts_[i]);
    if (at == std::string_view::npos) return false;
    pos += at + parts_[i].size();
  }
  return true;
}

base::Result<PageAddress> parse_page_address(std::string_view url) {
  auto parsed = base::parseURI(url);
  if (!parsed) return base::fail(base::Error("not an absolute address"));
  const auto& u = *parsed;
  if (!u.hasAuthority()) return base::fail(base::Error("the address has no host"));
  if (u.hasUserinfo()) return base::fail(base::Error("the address carries user information"));
  std::string_view host = u.encodedHost();
  if (host.empty()) return base::fail(base::Error("the address has no host"));
  // Escaped hosts have more than one spelling; the engine never reports one.
  if (host.find('%') != std::string_view::npos) {
    return base::fail(base::Error("the address has an escaped host"));
  }
  PageAddress a;
  a.scheme = base::lowerASCII(u.scheme());
  a.host = base::lowerASCII(host);
  if (u.hasPort() && !u.port().empty()) {
    auto port = readPort(u.port());
    if (!port) return base::fail(base::Error("the address has an invalid port"));
    a.port = port;
  } else {
    a.port = defaultPort(a.scheme);
  }
  return a;
}

base::Result<AddressPattern> AddressPattern::compile(std::string_view pattern) {
  auto bad = [&](std::string_view why) {
    return base::fail(base::errorf("address pattern {}: {} (the form is scheme://host[:port]/*)",
                                   base::quote(pattern), why));
  };
  size_t sep = pattern.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  std::string_view scheme = pattern.substr(0, sep);
  if (!validScheme(scheme)) return bad("invalid scheme");
  std::string_view rest = pattern.substr(sep + 3);
  if (!rest.ends_with("/*")) return bad("the path must be /*");
  std::string_view authority = rest.substr(0, rest.size() - 2);
  if (authority.find_first_of("/?#@[]*") != std::string_view::npos) {
    return bad("the host part holds a character outside the form");
  }
  std::string_view host = authority;
  std::optional<uint16_t> port = defaultPort(scheme);
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view digits = authority.substr(colon + 1);
    auto p = readPort(digits);
    if (!p || *p == 0 || digits[0] == '0') return bad("invalid port");
    port = p;
  }
  if (!validHost(host)) return bad("invalid host");
  AddressPattern ap;
  ap.text_ = std::string(pattern);
  ap.want_ = PageAddress{std::string(scheme), std::string(host), port};
  return ap;
}

bool AddressPattern::matches(const PageAddress& page) const {
  return page.scheme == want_.scheme && page.host == want_.host && page.port == want_.port;
}

bool AddressPattern::matches(std::string_view url) const {
  auto page = parse_page_address(url);
  return page && matches(*page);
}

}  // namespace desktop::context
