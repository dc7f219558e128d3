#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/http/server.h"
#include "base/json.h"
#include "runner/internal/relay/relay_internal.h"
#include "runner/internal/relay/relay_testutil.h"

namespace runner::relay {
namespace {

using testing::closedPortURL;
using testing::kToken;

constexpr std::string_view kJournalBody =
    R"({"error":"journal_private","message":"this machine keeps its journal local by default — )"
    R"(set VEMORA_JOURNAL_SHARED=1 to read it from your other devices"})";

class ForwardTest : public ::testing::Test, protected testing::RelayBench {
 protected:
  void SetUp() override {
    cfg_ = config();
    cfg_.LocalURL += "/";  // one trailing "/" is dropped
    fillDefaults(cfg_);
  }

  envelope send(std::string method, std::string path,
                std::map<std::string, std::string> headers = {}, std::string body = "") {
    envelope req;
    req.Type = "request";
    req.ID = "id-1";
    req.Method = std::move(method);
    req.Path = std::move(path);
    req.Headers = std::move(headers);
    req.Body = base64Encode(body);
    return forward(base::Context::background(), cfg_, req);
  }

  static std::string body(const envelope& e) { return base64Decode(e.Body).value_or("<bad>"); }

  Config cfg_;
};

TEST_F(ForwardTest, AnswersAsTheLocalAPIDoes) {
  auto r = send("GET", "/healthz");
  EXPECT_EQ(r.Type, "response");
  EXPECT_EQ(r.ID, "id-1");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers, (std::map<std::string, std::string>{{"content-type", "application/json"}}));
  EXPECT_EQ(body(r), "{\"ok\":true}\n");
}

TEST_F(ForwardTest, SendsTheTokenAndOnlyTheChosenHeaders) {
  auto r = send("post", "/echo/a%20b?x=1&y=%2F",
                {{"content-type", "  text/plain "},
                 {"if-none-match", "\"v1\""},
                 {"authorization", "Bearer service-token"},
                 {"origin", "https://evil.example"},
                 {"cookie", "c=1"},
                 {"x-forwarded-for", "10.0.0.1"}},
                "payload");
  ASSERT_EQ(r.Status, 200) << body(r);
  auto v = base::json::parse(body(r));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["method"], "POST");
  EXPECT_EQ((*v)["path"], "/echo/a b");
  EXPECT_EQ((*v)["query"], "x=1&y=%2F");
  EXPECT_EQ((*v)["body"], "payload");
  auto seen = api_.last();
  EXPECT_EQ(seen.headers.get("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(seen.headers.get("Content-Type"), "text/plain");
  EXPECT_EQ(seen.headers.get("If-None-Match"), "\"v1\"");
  for (const char* h : {"Origin", "Cookie", "X-Forwarded-For"}) {
    EXPECT_FALSE(seen.headers.has(h)) << h;
  }
}

TEST_F(ForwardTest, WithoutATokenNoCredentialIsSent) {
  cfg_.LocalToken.clear();
  auto r = send("GET", "/guarded", {{"authorization", "Bearer " + std::string(kToken)}});
  EXPECT_EQ(r.Status, 401);
  EXPECT_FALSE(api_.last().headers.has("Authorization"));
}

TEST_F(ForwardTest, RefusesWhatItMustNotForward) {
  struct Case {
    std::string method, path, body;
    bool rawBody;
    int status;
    std::string text;
  };
  std::vector<Case> cases = {
      {"HEAD", "/healthz", "", false, 405, "method not allowed"},
      {"OPTIONS", "/healthz", "", false, 405, "method not allowed"},
      {"CONNECT", "/healthz", "", false, 405, "method not allowed"},
      {"", "/healthz", "", false, 405, "method not allowed"},
      {"GET", "http://127.0.0.1:1/healthz", "", false, 400, "invalid proxy path"},
      {"GET", "//evil.example/healthz", "", false, 400, "invalid proxy path"},
      {"GET", "healthz", "", false, 400, "invalid proxy path"},
      {"GET", "", "", false, 400, "invalid proxy path"},
      {"GET", "/bad%zzescape", "", false, 400, "invalid proxy path"},
      {"GET", "/line\r\nX-Injected: 1", "", false, 400, "invalid proxy path"},
      {"POST", "/echo", "not base64!", true, 413, "invalid or oversized request body"},
      {"POST", "/echo", std::string(kMaxBody + 1, 'b'), false, 413,
       "invalid or oversized request body"},
  };
  for (const auto& c : cases) {
    envelope req;
    req.ID = "x";
    req.Method = c.method;
    req.Path = c.path;
    req.Body = c.rawBody ? c.body : base64Encode(c.body);
    auto r = forward(base::Context::background(), cfg_, req);
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(body(r), c.text) << c.method << " " << c.path;
    EXPECT_TRUE(r.Headers.empty());
  }
  EXPECT_TRUE(api_.seen().empty());
}

TEST_F(ForwardTest, AnExactly8MiBBodyIsForwarded) {
  auto r = send("POST", "/empty", {}, std::string(kMaxBody, 'b'));
  EXPECT_EQ(r.Status, 204);
  EXPECT_EQ(api_.last().body.size(), kMaxBody);
}

TEST_F(ForwardTest, HeaderValuesCannotCarryLineBreaks) {
  auto r = send("GET", "/echo", {{"content-type", "text/plain\r\nX-Injected: 1"}});
  EXPECT_EQ(r.Status, 502);
  EXPECT_EQ(body(r), "invalid header field value for \"Content-Type\"");
  EXPECT_TRUE(api_.seen().empty());
}

TEST_F(ForwardTest, JournalFollowsItsPrivacySwitches) {
  struct Case {
    const char* shared;
    const char* priv;
    bool refused;
  };
  std::vector<Case> cases = {
      {nullptr, nullptr, true}, {"yes", nullptr, false}, {" TRUE ", nullptr, false},
      {"on", nullptr, false},   {"1", nullptr, false},   {"no", nullptr, true},
      {"2", nullptr, true},     {"yes", "1", true},      {nullptr, "off", true},
  };
  // Spellings that decode or clean to a journal path are journal paths too.
  std::vector<std::string> paths = {"/journal",          "/journal/today",   "/journalx",
                                    "/%6Aournal/events", "/%2Fjournal",      "/x/../journal",
                                    "/./journal/stats",  "/x/%2E%2E/journal"};
  for (const auto& c : cases) {
    cfg_.JournalPrivate = JournalPrivate(c.priv ? c.priv : "", c.shared ? c.shared : "");
    EXPECT_EQ(cfg_.JournalPrivate, c.refused);
    for (const auto& p : paths) {
      // The journal test comes first: even a method that is never forwarded gets 403.
      auto r = send(p == "/journal" ? "OPTIONS" : "GET", p);
      if (c.refused) {
        EXPECT_EQ(r.Status, 403) << p;
        EXPECT_EQ(r.Headers,
                  (std::map<std::string, std::string>{{"content-type", "application/json"}}));
        EXPECT_EQ(body(r), kJournalBody);
      } else {
        EXPECT_NE(r.Status, 403) << p;
      }
    }
  }
  // With the journal shared, the clean form is what reaches the local server.
  cfg_.JournalPrivate = false;
  auto r = send("GET", "/x/%2E%2E/%6Aournal/./events?day=1");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(api_.last().target, "/journal/events?day=1");
}

TEST_F(ForwardTest, OnlyTheCleanPathIsForwarded) {
  auto r = send("GET", "/a/./b/../c//d/?q=%20x");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(api_.last().target, "/a/c/d/?q=%20x");
  send("GET", "/odd%3Fname%23frag");
  EXPECT_EQ(api_.last().target, "/odd%3Fname%23frag");
  EXPECT_EQ(api_.last().path, "/odd?name#frag");
  send("GET", "/fragment#dropped");
  EXPECT_EQ(api_.last().target, "/fragment");
  send("GET", "/it's/(a)*!/$&+,;=:@");
  EXPECT_EQ(api_.last().target, "/it%27s/%28a%29%2A%21/$&+,;=:@");
  EXPECT_EQ(api_.last().path, "/it's/(a)*!/$&+,;=:@");
}

TEST_F(ForwardTest, KeepsOnlyTheCacheHeadersOfTheAnswer) {
  auto r = send("GET", "/etag");
  EXPECT_EQ(r.Status, 304);
  EXPECT_EQ(r.Headers, (std::map<std::string, std::string>{{"cache-control", "no-cache"},
                                                           {"etag", "\"v1\""}}));
  EXPECT_TRUE(r.Body.empty());
  EXPECT_EQ(encodeEnvelope(r).find("\"body\""), std::string::npos);

  r = send("GET", "/redirect");
  EXPECT_EQ(r.Status, 302);
  EXPECT_EQ(r.Headers.count("location"), 0u);

  r = send("DELETE", "/empty");
  EXPECT_EQ(r.Status, 204);
  EXPECT_TRUE(r.Body.empty());
}

TEST_F(ForwardTest, AnswersPast8MiBBecome502) {
  auto r = send("GET", "/big?n=" + std::to_string(kMaxBody));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(body(r).size(), kMaxBody);

  r = send("GET", "/big?n=" + std::to_string(kMaxBody + 1));
  EXPECT_EQ(r.Status, 502);
  EXPECT_TRUE(r.Headers.empty());
  EXPECT_EQ(body(r), "node response exceeded 8 MiB");
}

TEST_F(ForwardTest, AnUnreachableLocalServerIs502WithTheError) {
  cfg_.LocalURL = closedPortURL();
  auto r = send("GET", "/healthz");
  EXPECT_EQ(r.Status, 502);
  EXPECT_NE(body(r).find("GET http://127.0.0.1:"), std::string::npos) << body(r);
  EXPECT_EQ(body(r).find(kToken), std::string::npos);
}

TEST(Truthy, ReadsTheFourWordsOfOn) {
  struct Case {
    const char* value;
    bool on;
  };
  for (auto c : std::vector<Case>{{"1", true},
                                  {"on", true},
                                  {"YES", true},
                                  {" true\n", true},
                                  {"True", true},
                                  {"", false},
                                  {"0", false},
                                  {"y", false},
                                  {"enabled", false}}) {
    EXPECT_EQ(Truthy(c.value), c.on) << c.value;
  }
}

TEST(LocalSocketURL, DialsOnlyTheSocketSurfacesWithTheToken) {
  struct Case {
    std::string local, path, token, want;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:7681", "/workspaces/w1/term?cols=80", "tok",
       "ws://127.0.0.1:7681/workspaces/w1/term?cols=80&token=tok"},
      {"http://127.0.0.1:7681/", "/ws?token=theirs&b=2&a=1&a=0", "mine",
       "ws://127.0.0.1:7681/ws?a=1&a=0&b=2&token=mine"},
      {"http://127.0.0.1:7681", "/ws?token=theirs", "", "ws://127.0.0.1:7681/ws?token=theirs"},
      {"https://localhost:8443/base", "/workspaces/w/lsp", "t",
       "wss://localhost:8443/workspaces/w/lsp?token=t"},
      {"http://[::1]:1", "/runs/r 1/stream", "", "ws://[::1]:1/runs/r%201/stream"},
      {"http://127.0.0.1:1", "/workspaces/it's(1)/term", "",
       "ws://127.0.0.1:1/workspaces/it%27s%281%29/term"},
      {"http://127.0.0.1:1", "/workspaces/a+b$,;/term", "",
       "ws://127.0.0.1:1/workspaces/a+b$,;/term"},
      {"http://127.0.0.1:1", "/workspaces/w/x/../term?q=a+b", "t a",
       "ws://127.0.0.1:1/workspaces/w/term?q=a+b&token=t+a"},
  };
  for (const auto& c : cases) {
    auto got = localSocketURL(c.local, c.path, c.token);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  struct Bad {
    std::string local, path;
  };
  for (const auto& b : std::vector<Bad>{{"http://127.0.0.1:1", "/healthz"},
                                        {"http://127.0.0.1:1", "/wss"},
                                        {"http://127.0.0.1:1", "/workspaces/w/terminal"},
                                        {"http://127.0.0.1:1", "/workspaces/w/term/../files"},
                                        {"http://127.0.0.1:1", "ws://127.0.0.1:1/ws"},
                                        {"http://127.0.0.1:1", "//host/ws"},
                                        {"http://127.0.0.1:1", "ws"},
                                        {"ftp://127.0.0.1:1", "/ws"},
                                        {"127.0.0.1:7681", "/ws"},
                                        {"http:///nohost", "/ws"}}) {
    EXPECT_FALSE(localSocketURL(b.local, b.path, "t")) << b.local << " " << b.path;
  }
}

}  // namespace
}  // namespace runner::relay
