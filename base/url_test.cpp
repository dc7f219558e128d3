#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(URL, RefusesAHostThatOnlyStartsLikeAnAddress) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
  } cases[] = {
      {"http://127.0.0.1.example/x", false, ""},
      {"http://u@127.0.0.1.evil.com:80/", false, ""},
      {"https://127.0.0.1.5/", false, ""},
      {"http://127.0.0.1/", true, "127.0.0.1"},
      {"http://127.0.0.1:8080/a?b#c", true, "127.0.0.1"},
      {"http://127.0.0.1", true, "127.0.0.1"},
      {"http://[::1]:9/", true, "[::1]"},
      {"https://example.com", true, "example.com"},
      {"vemora://auth?code=1", true, "auth"},
      {"file:///etc/hosts", true, ""},
      {"mailto:someone@example.com", true, ""},
  };
  for (const auto& c : cases) {
    auto u = parseURI(c.text);
    EXPECT_EQ(bool(u), c.ok) << c.text;
    if (u) {
      EXPECT_EQ(std::string(u->encoded_host()), c.host) << c.text;
    }
  }
  EXPECT_FALSE(parseAbsoluteURI("http://127.0.0.1.example/"));
  EXPECT_TRUE(parseAbsoluteURI("http://127.0.0.1/update.json"));
  EXPECT_FALSE(parseAbsoluteURI("http://127.0.0.1/#frag"));  // no fragment in an absolute URI
}

}  // namespace
}  // namespace base
