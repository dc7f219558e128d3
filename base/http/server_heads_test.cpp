// Request and response heads: the server-wide budget for heads being read, and response fields
// that would split the head.

#include <gtest/gtest.h>

#include <string>

#include "base/http/server.h"
#include "base/http/testutil.h"
#include "tests/support/eventually.h"

namespace base::http {
namespace {

using testing::RawClient;
using testing::TestServer;

TEST(Server, ResponseFieldsThatWouldSplitTheHeadAreRefused) {
  TestServer ts([](ResponseWriter& w, Request&) {
    w.header().set("X-Fine", "yes");
    w.header().set("X-Crlf", "a\r\nSet-Cookie: planted=1");
    w.header().set("X-Lf", "a\nX-Planted: 1");
    w.header().set("X-Cr", "a\rb");
    w.header().add("X-Nul", std::string("a\0b", 3));
    w.header().set("X-Name\r\nX-Planted", "v");
    w.header().set("X-Also-Fine", "still sent");
    (void)w.write("ok");
  });
  RawClient rc(ts.port());
  ASSERT_TRUE(rc.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string r = rc.readResponse();
  ASSERT_TRUE(r.starts_with("HTTP/1.1 200 ")) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\nok")) << r;
  std::string head = r.substr(0, r.find("\r\n\r\n"));
  EXPECT_NE(head.find("\r\nX-Fine: yes\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Also-Fine: still sent"), std::string::npos) << head;
  for (const char* gone :
       {"X-Crlf", "Set-Cookie", "X-Lf", "X-Planted", "X-Cr", "X-Nul", "X-Name"}) {
    EXPECT_EQ(head.find(gone), std::string::npos) << gone << " in\n" << head;
  }
}

TEST(Server, HeadsShareOneBudget) {
  ServerOptions o;
  o.headBudget = 64 * 1024;
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  // A head that is not done holds its bytes.
  std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(60 * 1024, 'a');
  RawClient big(ts.port());
  ASSERT_TRUE(big.send(start));
  ASSERT_TRUE(testsupport::eventually([&] { return ts.server().headBytes() >= start.size(); }));

  RawClient refused(ts.port());
  ASSERT_TRUE(refused.send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(8 * 1024, 'b')));
  std::string r = refused.readAll(5000);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 503 ")) << r;
  EXPECT_TRUE(refused.peerClosed());

  // The held head is still served, and once answered its bytes are free again.
  ASSERT_TRUE(big.send("\r\n\r\n"));
  EXPECT_TRUE(big.readResponse().ends_with("ok"));
  ASSERT_TRUE(testsupport::eventually([&] { return ts.server().headBytes() == 0; }));
  RawClient later(ts.port());
  ASSERT_TRUE(
      later.send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(8 * 1024, 'c') + "\r\n\r\n"));
  EXPECT_TRUE(later.readResponse().ends_with("ok"));
}

TEST(Server, AClosedConnectionGivesItsHeadBack) {
  ServerOptions o;
  o.headBudget = 64 * 1024;
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  {
    RawClient gone(ts.port());
    ASSERT_TRUE(gone.send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40 * 1024, 'a')));
    ASSERT_TRUE(testsupport::eventually([&] { return ts.server().headBytes() > 0; }));
  }
  EXPECT_TRUE(testsupport::eventually([&] { return ts.server().headBytes() == 0; }));
}

}  // namespace
}  // namespace base::http
