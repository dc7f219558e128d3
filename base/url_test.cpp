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
      EXPECT_EQ(std::string(u->encodedHost()), c.host) << c.text;
    }
  }
  EXPECT_FALSE(parseAbsoluteURI("http://127.0.0.1.example/"));
  EXPECT_TRUE(parseAbsoluteURI("http://127.0.0.1/update.json"));
  EXPECT_FALSE(parseAbsoluteURI("http://127.0.0.1/#frag"));  // no fragment in an absolute URI
}

// Every part is read after the string it came from is gone: under ASan a view into that string
// would fail here.
TEST(URL, OutlivesTheTextItWasReadFrom) {
  struct Case {
    std::string text;
    std::string scheme;
    bool hasAuthority;
    std::string user, encodedHost, host, hostAddress;
    bool hasUserinfo, hasPassword, loopback, hasPort;
    std::string port, hostAndPort, encodedPath, path;
    bool hasQuery;
    std::string encodedQuery, params;  // params as "key=value;" each
  } cases[] = {
      {"HTTP://jane%2Ddoe:pw@Ex%41mple.com:8080/a%20b/c?x=1&y=a+b%21#top", "HTTP", true,
       "jane%2Ddoe", "Ex%41mple.com", "ExAmple.com", "ExAmple.com", true, true, false, true, "8080",
       "Ex%41mple.com:8080", "/a%20b/c", "/a b/c", true, "x=1&y=a+b%21", "x=1;y=a b!;"},
      {"ws://[::1]:/s?", "ws", true, "", "[::1]", "[::1]", "::1", false, false, true, true, "",
       "[::1]:", "/s", "/s", true, "", "=;"},
      {"http://127.0.0.9", "http", true, "", "127.0.0.9", "127.0.0.9", "127.0.0.9", false, false,
       true, false, "", "127.0.0.9", "", "", false, "", ""},
      {"http://%6Cocalhost/", "http", true, "", "%6Cocalhost", "localhost", "localhost", false,
       false, true, false, "", "%6Cocalhost", "/", "/", false, "", ""},
      {"file:///tmp/a%C3%A9", "file", true, "", "", "", "", false, false, false, false, "", "",
       "/tmp/a%C3%A9", "/tmp/a\xC3\xA9", false, "", ""},
      {"vemora://auth?code=ab&code=cd", "vemora", true, "", "auth", "auth", "auth", false, false,
       false, false, "", "auth", "", "", true, "code=ab&code=cd", "code=ab;code=cd;"},
      {"mailto:jane@example.com?subject=hi", "mailto", false, "", "", "", "", false, false, false,
       false, "", "", "jane@example.com", "jane@example.com", true, "subject=hi", "subject=hi;"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    auto parsed = parseURI(text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    text.assign(text.size(), 'z');
    text = std::string();
    Url copy = *parsed;
    parsed = fail(Error("gone"));
    Url u = std::move(copy);
    EXPECT_EQ(u.text(), c.text);
    EXPECT_EQ(u.scheme(), c.scheme) << c.text;
    EXPECT_EQ(u.hasAuthority(), c.hasAuthority) << c.text;
    EXPECT_EQ(u.hasUserinfo(), c.hasUserinfo) << c.text;
    EXPECT_EQ(u.hasPassword(), c.hasPassword) << c.text;
    EXPECT_EQ(u.encodedUser(), c.user) << c.text;
    EXPECT_EQ(u.encodedHost(), c.encodedHost) << c.text;
    EXPECT_EQ(u.host(), c.host) << c.text;
    EXPECT_EQ(u.hostAddress(), c.hostAddress) << c.text;
    EXPECT_EQ(u.hostIsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(u.hasPort(), c.hasPort) << c.text;
    EXPECT_EQ(u.port(), c.port) << c.text;
    EXPECT_EQ(u.encodedHostAndPort(), c.hostAndPort) << c.text;
    EXPECT_EQ(u.encodedPath(), c.encodedPath) << c.text;
    EXPECT_EQ(u.path(), c.path) << c.text;
    EXPECT_EQ(u.hasQuery(), c.hasQuery) << c.text;
    EXPECT_EQ(u.encodedQuery(), c.encodedQuery) << c.text;
    std::string params;
    for (const auto& p : u.params()) params += p.key + "=" + p.value + ";";
    EXPECT_EQ(params, c.params) << c.text;
  }
}

// The three forms in use: the form encoding of the IDE's hand-off, the palette's question and a
// request path. Letters and digits always stay; every other byte is named by its form.
TEST(URL, PercentEncodeKeepsLettersDigitsAndTheGivenMarks) {
  struct Case {
    std::string keep;
    bool spaceAsPlus;
    std::string in, want;
  } cases[] = {
      {"*-._", true, "aZ09*-._", "aZ09*-._"},
      {"*-._", true, " +/~\xc3\xa9", "+%2B%2F%7E%C3%A9"},
      {"-._~", false, "what is 2+2?", "what%20is%202%2B2%3F"},
      {"-._~", false, "AZaz09-._~*", "AZaz09-._~%2A"},
      {"-_.~$&+:=@/;,", false, "/a b/$&+:=@;,?!'()*", "/a%20b/$&+:=@;,%3F%21%27%28%29%2A"},
      {"", false, std::string("\x00\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
      {"", true, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncode(c.in, c.keep, c.spaceAsPlus), c.want) << c.in;

  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string out = percentEncode(all, "-._~");
  size_t kept = 26 + 26 + 10 + 4;
  EXPECT_EQ(out.size(), kept + (256 - kept) * 3);
}

}  // namespace
}  // namespace base
