#pragma once

// The plain browser terminal at /ws: every connection runs one program in a new pseudo console
// for as long as the connection lasts, served on the I/O threads once it is upgraded. It sits
// outside the workspace route table and its guard, so it checks origin and token itself.

#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"

namespace runner::terminal {

struct Config {
  std::string Command;
  std::vector<std::string> Args;
  std::string WorkDir;  // empty keeps the runner's
  // Required value of the token query parameter; empty matches nothing.
  std::string Token;
  // Browser origins accepted besides a loopback page of the same host.
  std::vector<std::string> AllowedOrigins;
};

inline constexpr size_t kPlainReadLimit = 32768;
// The largest output message: what the pseudo terminal had ready, or what the program printed
// while the previous message was written.
inline constexpr size_t kPlainMessageBytes = 64 * 1024;

class Handler {
 public:
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) const;
  bool originAllowed(const base::http::Request& r) const;
  const Config& config() const { return cfg; }

 private:
  friend Handler NewHandler(Config cfg);
  explicit Handler(Config c) : cfg(std::move(c)) {}
  Config cfg;
};

Handler NewHandler(Config cfg);

// "localhost" or a loopback address literal, with or without a port and brackets.
bool loopbackHost(std::string_view host);

}  // namespace runner::terminal
