#include "runner/internal/localserver/host_check.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/recorder.h"
#include "base/json.h"

namespace runner::localserver {
namespace {

TEST(LoopbackNameTest, Table) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost:9000", true},
      {"LOCALHOST", true},
      {"127.0.0.1", true},
      {"127.255.3.4:7681", true},
      {"[::1]:7681", true},
      {"[::1]", true},
      {"::1", true},
      {"[::ffff:127.0.0.1]:9000", true},
      {"[::FFFF:127.9.9.9]", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:7681", false},
      {"localhost.evil.example", false},
      {"localhostx", false},
      {"128.0.0.1", false},
      {"0.0.0.0:7681", false},
      {"192.168.1.5:7681", false},
      {"[::ffff:10.0.0.1]:80", false},
      {"[::2]", false},
      {"[::1", false},
      {"[::1]x", false},
      {":7681", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackName(c.host), c.want) << c.host;
}

struct Answer {
  int status;
  std::string contentType;
  std::string body;
};

Answer serve(const base::http::Handler& h, const std::string& target, const char* host) {
  base::http::Headers headers;
  if (host != nullptr) headers.set("Host", host);
  base::http::Request r("GET", target, headers);
  base::http::ResponseRecorder w;
  h(w, r);
  return {w.code(), w.headers().get("Content-Type"), w.body()};
}

class HostCheckedTest : public ::testing::Test {
 protected:
  HostCheckedTest() {
    auto reached = [](base::http::ResponseWriter& w, base::http::Request&) {
      base::http::error(w, "reached", 200);
    };
    mux.handle("/ws", reached);
    mux.handle("/", reached);
    mux.handle("/healthz", reached);
    mux.handle("/workspaces/{id}/files/{path...}", reached);
  }
  base::http::Handler wrapped(std::string_view listen) {
    return hostChecked(listen, mux, [this](base::http::ResponseWriter& w, base::http::Request& r) {
      mux.serveHTTP(w, r);
    });
  }
  base::http::Mux mux;
};

TEST_F(HostCheckedTest, AForeignHostIsRefusedInTheFormOfItsRoute) {
  base::http::Handler h = wrapped("127.0.0.1:7681");
  for (const char* target : {"/healthz", "/workspaces/a/files/x.txt", "/workspaces/../healthz"}) {
    Answer a = serve(h, target, "rebound.example:7681");
    EXPECT_EQ(a.status, 403) << target;
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8") << target;
    auto v = base::json::parse(a.body);
    ASSERT_TRUE(v && v->is_object()) << a.body;
    EXPECT_EQ((*v)["error"], "host_forbidden") << target;
  }
  for (const char* target : {"/ws?token=x", "/", "/nothing/here"}) {
    Answer a = serve(h, target, "rebound.example");
    EXPECT_EQ(a.status, 403) << target;
    EXPECT_EQ(a.contentType, "text/plain; charset=utf-8") << target;
    EXPECT_EQ(a.body, "host_forbidden\n") << target;
  }
}

TEST_F(HostCheckedTest, LoopbackHostsAndNoHostPass) {
  for (const char* listen : {"127.0.0.1:7681", "LocalHost:9000", "[::ffff:127.0.0.1]:9000"}) {
    base::http::Handler h = wrapped(listen);
    for (const char* host : {"127.0.0.1:7681", "localhost", "LOCALHOST:1", "[::1]:7681",
                             "[::ffff:127.0.0.1]:9000", static_cast<const char*>(nullptr)}) {
      for (const char* target : {"/healthz", "/ws", "/"}) {
        Answer a = serve(h, target, host);
        EXPECT_EQ(a.status, 200) << listen << " " << (host ? host : "(none)") << " " << target;
        EXPECT_EQ(a.body, "reached\n");
      }
    }
  }
}

TEST_F(HostCheckedTest, AnyHostPassesOnANonLoopbackListenAddress) {
  for (const char* listen : {":7681", "0.0.0.0:7681", "192.168.1.5:7681"}) {
    Answer a = serve(wrapped(listen), "/healthz", "rebound.example");
    EXPECT_EQ(a.status, 200) << listen;
  }
}

}  // namespace
}  // namespace runner::localserver
