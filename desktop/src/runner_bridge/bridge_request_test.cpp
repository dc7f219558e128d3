#include "desktop/src/runner_bridge/bridge_request.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "base/base64.h"
#include "desktop/src/runner_bridge/bridge_test_util.h"
#include "tests/support/fake_runner.h"

namespace desktop::runner_bridge {
namespace {

using testing::runnerAt;

TEST(CheckBridgePath, AcceptedAndRefused) {
  const std::vector<std::string> accepted = {
      "/healthz",
      "/healthz?x=1",
      "/companion",
      "/companion/status",
      "/workspaces",
      "/workspaces/abc/tree?path=src",
      "/graph",
      "/runs/r1/stream",
      "/ws",
      "/fs",
      "/docker",
      "/workspaces/a/.../b",
      "/workspaces/%2E%2E/b",
      "/workspaces?x=/../y",
      "/workspaces//files",
      "/healthzz",
      "/wsx",
      "/runs-archive",
      "/flows/f1",
      "/lanes",
      "/approvals",
      "/journal",
      "/fs/read?path=a",
      "/docker/containers",
  };
  for (const auto& p : accepted) EXPECT_TRUE(check_bridge_path(p)) << p;
  const std::vector<std::string> refused = {
      "",
      "healthz",
      "/",
      "//workspaces",
      "/companions",
      "/graphs",
      "/Workspaces",
      "/other",
      "/workspaces/../etc",
      "/workspaces/a/..",
      "/workspaces\\a",
      "/workspaces?x=a\\b",
      "/x?/workspaces",
      "/x#/workspaces",
      "/fsx",
      "/dockerfile",
  };
  for (const auto& p : refused) EXPECT_FALSE(check_bridge_path(p)) << p;
}

TEST(BridgeMethod, FiveMethodsInAnyCase) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"get", "GET"},
                                         {"Patch", "PATCH"},
                                         {"POST", "POST"},
                                         {"put", "PUT"},
                                         {"dElEtE", "DELETE"}}) {
    EXPECT_EQ(bridge_method(c.in), c.out) << c.in;
  }
  for (std::string bad : {"HEAD", "OPTIONS", "", "GET ", "CONNECT", "g\xc3\xa9t"}) {
    EXPECT_EQ(bridge_method(bad),
              std::unexpected(std::string("This request method is not allowed")))
        << bad;
  }
}

TEST(BridgeMediaType, UpToTheFirstSemicolon) {
  struct Case {
    std::optional<std::string> header;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"application/json; charset=utf-8", "application/json"},
                                         {"text/event-stream;charset=UTF-8", "text/event-stream"},
                                         {"text/html ;x", "text/html "},
                                         {"Text/HTML", "Text/HTML"},
                                         {"", ""},
                                         {std::nullopt, "text/plain"}}) {
    EXPECT_EQ(bridge_media_type(c.header), c.want) << c.header.value_or("(none)");
  }
}

TEST(WriteBridgeResponse, MembersInOrder) {
  EXPECT_EQ(write_bridge_response({404, "application/json", "e30="}),
            R"({"status":404,"contentType":"application/json","body":"e30="})");
}

// runner_fetch with its answer waited for.
Answer<shell::Json> fetch(const runner_link::RunnerState& state, BridgeRequest req) {
  shell::Runtime rt(1, 4);
  std::promise<Answer<shell::Json>> p;
  runner_fetch(rt, state, req, [&p](Answer<shell::Json> a) { p.set_value(std::move(a)); });
  return p.get_future().get();
}

std::string decoded(const Answer<shell::Json>& a) {
  if (!a) return "<" + a.error() + ">";
  return base::base64Decode((*a)["body"].get<std::string>()).value_or("<not base64>");
}

TEST(RunnerFetch, RefusalsInTheOrderPathMethodBodyAndNothingSent) {
  testsupport::FakeRunner fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  fake.always("/healthz", {200, "{}"});
  auto state = runnerAt(fake.address(), "tok-123", {{"VEMORA_BRIDGE_DEBUG", "0"}});
  struct Case {
    BridgeRequest req;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"HEAD", "/other", {}, "!!"}, "Path not allowed by the Vemora bridge: /other"},
      {{"HEAD", "/healthz", {}, "!!"}, "This request method is not allowed"},
      {{"post", "/healthz", {}, "aGk"}, "Request body was not valid base64"},
      {{"get", "/healthz", {}, "aGl="}, "Request body was not valid base64"},
      {{"GET", "/x/../healthz", {}, {}}, "Path not allowed by the Vemora bridge: /x/../healthz"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto a = fetch(*state, c.req);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a, std::unexpected(c.error));
    EXPECT_EQ(err, "") << c.req.path;
  }
  EXPECT_TRUE(fake.seen().empty());
}

TEST(RunnerFetch, CarriesMethodHeadersAndBody) {
  testsupport::FakeRunner fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  fake.always("/workspaces", {201, R"({"ok":true})", "application/json; charset=utf-8"});
  auto state = runnerAt(fake.address(), "the-token");

  // Two bytes "hi" with their padding.
  auto a = fetch(*state, {"post", "/workspaces?x=1", "text/plain", "aGk="});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(shell::jsonText(*a), R"({"status":201,"contentType":"application/json","body":)"
                                 R"("eyJvayI6dHJ1ZX0="})");
  // A body on GET must decode but is not sent; the content type still is.
  ASSERT_TRUE(fetch(*state, {"GET", "/workspaces", "application/x-test", "aGk="}));
  ASSERT_TRUE(fetch(*state, {"PATCH", "/workspaces", {}, {}}));
  ASSERT_TRUE(fetch(*state, {"delete", "/workspaces", {}, "aGk="}));

  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].authorization, "Bearer the-token");
  EXPECT_EQ(seen[0].contentType, "text/plain");
  EXPECT_EQ(seen[0].body, "hi");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].contentType, "application/x-test");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].method, "PATCH");
  EXPECT_FALSE(seen[2].hasContentType);
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[3].method, "DELETE");
  EXPECT_EQ(seen[3].body, "");
}

TEST(RunnerFetch, AnyStatusIsAnAnswer) {
  testsupport::FakeRunner fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  fake.always("/runs/missing",
              {404, R"({"error":"not_found","message":"no such run"})", "application/json; x=y"});
  fake.always("/runs/html", {500, "<p>", "text/html ;x"});
  fake.raw("/runs/empty",
           [](base::http::ResponseWriter& w, base::http::Request&) { w.writeHeader(200); });
  fake.raw("/runs/moved", [](base::http::ResponseWriter& w, base::http::Request&) {
    w.header().set("Location", "/healthz");
    w.writeHeader(302);
  });
  auto state = runnerAt(fake.address());

  auto missing = fetch(*state, {"GET", "/runs/missing", {}, {}});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ((*missing)["status"], 404);
  EXPECT_EQ((*missing)["contentType"], "application/json");
  EXPECT_EQ(decoded(missing), R"({"error":"not_found","message":"no such run"})");

  auto html = fetch(*state, {"GET", "/runs/html", {}, {}});
  ASSERT_TRUE(html) << html.error();
  EXPECT_EQ((*html)["status"], 500);
  EXPECT_EQ((*html)["contentType"], "text/html ");

  auto empty = fetch(*state, {"GET", "/runs/empty", {}, {}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["contentType"], "text/plain");
  EXPECT_EQ((*empty)["body"], "");

  // No redirect is followed: the page sees the 302.
  auto moved = fetch(*state, {"GET", "/runs/moved", {}, {}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)["status"], 302);
  EXPECT_EQ(fake.count("/healthz"), 0);
}

TEST(RunnerFetch, NoRunnerListening) {
  auto state = runnerAt(testing::freeAddress());
  auto a = fetch(*state, {"GET", "/healthz", {}, {}});
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("Local runner request failed: ")) << a.error();
  EXPECT_EQ(a.error().find("tok-123"), std::string::npos);
}

TEST(RunnerFetch, AnAnswerOverTheCapFailsInsteadOfArrivingCut) {
  testsupport::FakeRunner fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  fake.raw("/fs/big", [](base::http::ResponseWriter& w, base::http::Request&) {
    w.header().set("Content-Type", "application/octet-stream");
    std::string block(1 << 20, 'b');
    for (int i = 0; i < 70; ++i) {
      if (!w.write(block)) return;
    }
  });
  auto state = runnerAt(fake.address());
  EXPECT_EQ(fetch(*state, {"GET", "/fs/big", {}, {}}),
            std::unexpected(
                std::string("Local runner response failed: the answer is larger than 64 MiB")));
}

TEST(RunnerFetch, DebugLineOnlyWhileTheSwitchExists) {
  testsupport::FakeRunner fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  fake.always("/healthz", {200, "{}"});
  for (std::optional<std::string> value :
       {std::optional<std::string>("0"), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    base::Environment settings;
    if (value) settings = settings.with("VEMORA_BRIDGE_DEBUG", *value);
    auto state = runnerAt(fake.address(), "secret-token-value", settings);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(fetch(*state, {"patch", "/healthz?q=1", {}, {}}));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, value ? "bridge: PATCH /healthz?q=1\n" : "");
  }
}

}  // namespace
}  // namespace desktop::runner_bridge
