#include "runner/internal/room/room.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/control/control.h"
#include "tests/support/scoped_tz.h"

namespace runner::room {
namespace {

using testsupport::ControlAnswer;
using testsupport::ControlService;

base::Context ctx() { return base::Context::background(); }

TEST(RoomClient, BlankBaseOrTokenGivesNoClient) {
  EXPECT_EQ(New("  ", "tok"), nullptr);
  EXPECT_EQ(New("http://127.0.0.1:1", ""), nullptr);
  EXPECT_EQ(New("http://127.0.0.1:1", " \t"), nullptr);
  Client none;
  auto said = none.Say(ctx(), "r", "runner/a", "fact", "x", {});
  ASSERT_FALSE(said);
  EXPECT_TRUE(said.error().is(ErrNoRoom));
  EXPECT_EQ(said.error().message(), "no room configured on this runner");
  EXPECT_TRUE(none.Proposals(ctx(), "r").error().is(ErrNoRoom));
}

TEST(RoomClient, SaysWithTheTokenToOneEscapedSegment) {
  ControlService svc;
  svc.requireToken("tok");
  for (const std::string& base : {svc.url(), svc.url() + "/", svc.url() + "///"}) {
    auto c = New(base, "tok");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Say(ctx(), "a/b", "runner/n", "fact", "merged x", {}));
    ASSERT_TRUE(c->Say(ctx(), "a/b", "runner/n", "fact", "merged y", {{"branch", "y"}}));
  }
  auto calls = svc.callsTo("/api/rooms/a%2Fb/post");
  ASSERT_EQ(calls.size(), 6u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.headers.get("Authorization"), "Bearer tok");
    EXPECT_EQ(call.headers.get("Content-Type"), "application/json");
  }
  EXPECT_EQ(calls[0].body, R"({"authorId":"runner/n","kind":"fact","text":"merged x"})");
  EXPECT_EQ(calls[1].body,
            R"({"authorId":"runner/n","kind":"fact","text":"merged y","ref":{"branch":"y"}})");
  EXPECT_EQ(svc.roomPosts("a/b").size(), 6u);
}

TEST(RoomClient, RoomNamesAreEscapedAsOneSegment) {
  ControlService svc;
  auto c = New(svc.url(), "tok");
  struct Case {
    std::string room, segment;
  } cases[] = {
      {"a+b", "a+b"},         {"<>&", "%3C%3E&"},
      {"$:=@", "$:=@"},       {"it's (x)*!", "it%27s%20%28x%29%2A%21"},
      {"a;b,c", "a%3Bb%2Cc"}, {"a?b#c%d", "a%3Fb%23c%25d"},
      {"a..b", "a..b"},       {"é~", "%C3%A9~"},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(c->Say(ctx(), tc.room, "runner/n", "fact", "x", {})) << tc.room;
    EXPECT_EQ(svc.callsTo("/api/rooms/" + tc.segment + "/post").size(), 1u) << tc.room;
    EXPECT_EQ(svc.roomPosts(tc.room).size(), 1u) << tc.room;
    ASSERT_TRUE(c->Proposals(ctx(), tc.room)) << tc.room;
    EXPECT_EQ(svc.callsTo("/api/rooms/" + tc.segment + "/proposals").size(), 1u) << tc.room;
  }
}

TEST(RoomClient, ReadsProposals) {
  ControlService svc;
  auto c = New(svc.url(), "tok");
  auto none = c->Proposals(ctx(), "r");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  auto list = base::json::parse(
      R"([{"id":"p1","participantId":"alice","branch":"fh/room/r/alice","summary":"fix",
          "paths":["a.go"],"green":true,"conflicts":[],"status":"accepted"}])");
  ASSERT_TRUE(list);
  svc.setProposals("r", *list);
  auto got = c->Proposals(ctx(), "r");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const Proposal& p = got->front();
  EXPECT_EQ(p.id, "p1");
  EXPECT_EQ(p.participantId, "alice");
  EXPECT_EQ(p.branch, "fh/room/r/alice");
  EXPECT_EQ(p.summary, "fix");
  EXPECT_EQ(p.paths, std::vector<std::string>{"a.go"});
  EXPECT_TRUE(p.green);
  EXPECT_EQ(p.status, "accepted");
  auto calls = svc.callsTo("/api/rooms/r/proposals");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].headers.get("Content-Type"), "");

  svc.answerNext("GET", "/api/rooms/missing/proposals", ControlAnswer{200, "{}"});
  auto empty = c->Proposals(ctx(), "missing");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(RoomClient, FailuresReadAsTheirSentences) {
  testsupport::ScopedTZ tz("UTC");
  ControlService svc;
  auto c = New(svc.url(), "tok");
  svc.claimRoom("r", "alice", {"a.go", "b.go"}, 1700000000000);
  auto claimed = c->Say(ctx(), "r", "runner/n", "fact", "x", {});
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(claimed.error().is(ErrClaimed));
  EXPECT_EQ(claimed.error().message(), "alice holds a.go, b.go until 2023-11-14T22:13:20Z");

  struct Case {
    ControlAnswer answer;
    std::string want;
  } cases[] = {
      {{409, R"({"error":"conflict","message":"the room is closed"})"},
       "room: the room is closed (conflict)"},
      {{500, "  upstream broke \n", "text/plain"}, "room: upstream broke"},
      {{403, R"({"error":"forbidden"})"}, R"(room: {"error":"forbidden"})"},
  };
  for (const auto& tc : cases) {
    svc.answerNext("POST", "/api/rooms/q/post", tc.answer);
    auto said = c->Say(ctx(), "q", "runner/n", "fact", "x", {});
    ASSERT_FALSE(said);
    EXPECT_FALSE(said.error().is(ErrClaimed));
    EXPECT_EQ(said.error().message(), tc.want);
  }
}

TEST(RoomClient, AnAnswerOverOneMebibyteIsCutAndFailsToDecode) {
  ControlService svc;
  auto c = New(svc.url(), "tok");
  std::string big = R"({"proposals":[],"pad":")" + std::string(1u << 20, 'x') + "\"}";
  svc.answerNext("GET", "/api/rooms/r/proposals", ControlAnswer{200, big});
  auto got = c->Proposals(ctx(), "r");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::json::kInvalid));
}

TEST(RoomClient, TheTokenGoesOnlyOverHttpsOrToThisMachine) {
  auto c = New("http://rooms.example", "tok");
  ASSERT_NE(c, nullptr);
  auto said = c->Say(ctx(), "r", "runner/n", "fact", "x", {});
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error().message(),
            "the control URL must use https (plain http only to this machine)");
}

}  // namespace
}  // namespace runner::room
