#include "base/http/http.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/server.h"
#include "base/http/testutil.h"

namespace base::http {
namespace {

using testing::RawClient;
using testing::TestServer;

TEST(Escape, PathSegmentAndQueryForms) {
  struct Case {
    std::string in, path, segment, query;
  } cases[] = {
      {"", "", "", ""},
      {"a+b", "a+b", "a+b", "a%2Bb"},
      {"<>&", "%3C%3E&", "%3C%3E&", "%3C%3E%26"},
      {"it's", "it%27s", "it%27s", "it%27s"},
      {"*", "*", "%2A", "%2A"},
      {"**", "%2A%2A", "%2A%2A", "%2A%2A"},
      {"/*", "/%2A", "%2F%2A", "%2F%2A"},
      {"a/b", "a/b", "a%2Fb", "a%2Fb"},
      {"a b", "a%20b", "a%20b", "a+b"},
      {"$&+:=@", "$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {";,", ";,", "%3B%2C", "%3B%2C"},
      {"!'()*", "%21%27%28%29%2A", "%21%27%28%29%2A", "%21%27%28%29%2A"},
      {"?#%", "%3F%23%25", "%3F%23%25", "%3F%23%25"},
      {"\"<>[\\]^`{|}", "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D", "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D",
       "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      {"-._~AZaz09", "-._~AZaz09", "-._~AZaz09", "-._~AZaz09"},
      {std::string("\x00\x1f\x7f\xff", 4), "%00%1F%7F%FF", "%00%1F%7F%FF", "%00%1F%7F%FF"},
      {"é", "%C3%A9", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(segmentEscape(c.in), c.segment) << c.in;
    EXPECT_EQ(queryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(unescape(c.path).value_or("?"), c.in) << c.in;
    EXPECT_EQ(unescape(c.segment).value_or("?"), c.in) << c.in;
  }
}

// Fields taken away keep their room for later ones; none of them is seen again.
TEST(Headers, DroppedAndClearedFieldsAreGone) {
  auto fields = [](const Headers& h) {
    std::string out;
    for (const auto& [k, v] : h) out += k + "=" + v + ";";
    return out;
  };
  const std::string longText(100, 'b');
  Headers h;
  h.add("A", "1");
  h.add("B", longText);
  h.add("a", "2");
  h.add("C", "3");
  h.set("A", "x");  // the first replaced, the later one dropped, the order kept
  EXPECT_EQ(fields(h), "A=x;B=" + longText + ";C=3;");
  h.del("b");
  EXPECT_EQ(fields(h), "A=x;C=3;");
  EXPECT_FALSE(h.has("B"));
  h.add("D", "4");
  EXPECT_EQ(fields(h), "A=x;C=3;D=4;");
  EXPECT_EQ(h.size(), 3u);

  Headers copy = h;
  Headers moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved set is empty
  EXPECT_EQ(fields(moved), fields(h));
  copy = moved;
  EXPECT_EQ(fields(copy), fields(h));

  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.find("A"), std::nullopt);
  h.set("E", "5");
  EXPECT_EQ(fields(h), "E=5;");
  EXPECT_EQ(h.values("C"), std::vector<std::string>{});
}

TEST(StatusText, ReasonPhrases) {
  struct Case {
    int status;
    std::string_view text;
  } cases[] = {
      {100, "Continue"},
      {102, "Processing"},
      {103, "Early Hints"},
      {104, ""},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {205, "Reset Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {209, ""},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {305, "Use Proxy"},
      {306, ""},
      {402, "Payment Required"},
      {407, "Proxy Authentication Required"},
      {418, "I'm a teapot"},
      {419, ""},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {427, ""},
      {451, "Unavailable For Legal Reasons"},
      {452, ""},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {509, ""},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
      {512, ""},
      {0, ""},
      {-1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(statusText(c.status), c.text) << c.status;
}

TEST(StatusText, ServerWritesThePhraseInTheStatusLine) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    w.writeHeader(std::stoi(r.path().substr(1)));
    (void)w.write("x");
  });
  struct Case {
    std::string path, line;
  } cases[] = {
      {"/207", "HTTP/1.1 207 Multi-Status\r\n"},
      {"/451", "HTTP/1.1 451 Unavailable For Legal Reasons\r\n"},
      {"/209", "HTTP/1.1 209 status code 209\r\n"},
  };
  for (const auto& c : cases) {
    RawClient rc(ts.port());
    ASSERT_TRUE(rc.ok());
    ASSERT_TRUE(rc.send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string answer = rc.readAll(3000);
    EXPECT_TRUE(answer.starts_with(c.line)) << answer;
  }
}

}  // namespace
}  // namespace base::http
