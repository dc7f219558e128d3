#include "desktop/src/shell/ipc.h"

#include <gtest/gtest.h>

#include <mutex>

namespace desktop::shell {
namespace {

struct Sink : PageSink {
  std::mutex mu;
  std::vector<std::tuple<std::string, uint64_t, Json>> got;
  void deliver(const std::string& w, uint64_t doc, const Json& m) override {
    std::lock_guard lock(mu);
    got.emplace_back(w, doc, m);
  }
};

struct Answer {
  bool ok = false;
  Json value;
  int count = 0;
};

CallOrigin origin(std::string window, std::string url = "vemora-page://localhost/index.html",
                  uint64_t doc = 1) {
  return CallOrigin{window, window, std::move(url), true, doc, /*topFrame=*/true};
}

class IpcRouterTest : public ::testing::Test {
 protected:
  std::shared_ptr<IpcRouter> make(AccessCheck check, InvokeHandler handler) {
    return std::make_shared<IpcRouter>(sink, std::move(check), std::move(handler));
  }
  Answer call(IpcRouter& r, const CallOrigin& o, std::string cmd,
              Invoke::Payload p = Json::object()) {
    Answer a;
    r.call(o, std::move(cmd), std::move(p), [&a](bool ok, Json v) {
      a.ok = ok;
      a.value = std::move(v);
      ++a.count;
    });
    return a;
  }
  Sink sink;
};

TEST_F(IpcRouterTest, TheAccessCheckComesFirstAndSeesTheEngineOrigin) {
  std::vector<std::string> seen;
  bool bodyRan = false;
  auto r = make(
      [&](std::string_view cmd, const CallOrigin& o) -> base::Status {
        seen.push_back(std::string(cmd) + " " + o.windowLabel + " " + o.webviewLabel + " " + o.url);
        if (cmd == "secret") return base::fail(base::errorf("Command {} not allowed by ACL", cmd));
        return {};
      },
      [&](const Invoke& c) {
        bodyRan = true;
        c.resolve(c.args());
        return true;
      });
  auto refused = call(*r, origin("palette"), "secret");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Command secret not allowed by ACL");
  EXPECT_FALSE(bodyRan);
  // Builtin operations pass the check as well.
  call(*r, origin("main"), "plugin:event|listen", Json{{"event", "a"}, {"handler", 1}});
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "secret palette palette vemora-page://localhost/index.html",
                      "plugin:event|listen main main vemora-page://localhost/index.html"}));
}

TEST_F(IpcRouterTest, AnswersOfTheDispatcher) {
  auto r = make(nullptr, [](const Invoke& c) {
    if (c.command() == "echo") {
      c.resolve(c.args());
      c.resolve("second answer is dropped");
      c.reject("so is this");
      return true;
    }
    if (c.command() == "refuse") {
      c.reject("No.");
      return true;
    }
    if (c.command() == "throws") throw std::runtime_error("bug");
    if (c.command() == "bytes") {
      c.resolve(c.isBytes() ? Json(c.bytes()) : Json(nullptr));
      return true;
    }
    return false;
  });
  auto echo = call(*r, origin("main"), "echo", Json{{"x", 1}});
  EXPECT_TRUE(echo.ok);
  EXPECT_EQ(echo.value, (Json{{"x", 1}}));
  EXPECT_EQ(echo.count, 1);
  EXPECT_EQ(call(*r, origin("main"), "refuse").value, "No.");
  EXPECT_EQ(call(*r, origin("main"), "Echo").value, "Command Echo not found");
  EXPECT_EQ(call(*r, origin("main"), "throws").value, "Command throws failed");
  EXPECT_EQ(call(*r, origin("main"), "bytes", Invoke::Bytes("\x01\x02")).value, "\x01\x02");
}

TEST_F(IpcRouterTest, PageMessagesComeBackAsAnswers) {
  auto r = make(nullptr, [](const Invoke& c) {
    c.resolve(c.isBytes() ? Json(c.bytes()) : c.args());
    return true;
  });
  r->receive(origin("main", "u", 4), R"({"kind":"invoke","id":7,"cmd":"x","args":{"a":[1]}})");
  r->receive(origin("main", "u", 4), R"({"kind":"invoke","id":8,"cmd":"x","bytes":"aGk="})");
  // Not messages of the page script: dropped without an answer.
  for (const char* bad : {"", "[]", R"({"kind":"invoke","id":-1,"cmd":"x"})",
                          R"({"kind":"invoke","id":1})", R"({"kind":"other","id":1,"cmd":"x"})",
                          R"({"kind":"invoke","id":1,"cmd":"x","bytes":"!!"})"}) {
    r->receive(origin("main"), bad);
  }
  ASSERT_EQ(sink.got.size(), 2u);
  EXPECT_EQ(std::get<0>(sink.got[0]), "main");
  EXPECT_EQ(std::get<1>(sink.got[0]), 4u);
  EXPECT_EQ(std::get<2>(sink.got[0]),
            Json::parse(R"({"kind":"answer","id":7,"ok":true,"value":{"a":[1]}})"));
  EXPECT_EQ(std::get<2>(sink.got[1])["value"], "hi");
}

TEST_F(IpcRouterTest, AMemberGivenTwiceIsRefusedAfterTheAccessCheck) {
  int bodies = 0;
  auto r = make(
      [](std::string_view cmd, const CallOrigin&) -> base::Status {
        if (cmd == "secret") return base::fail(base::errorf("Command {} not allowed by ACL", cmd));
        return {};
      },
      [&](const Invoke& c) {
        ++bodies;
        c.resolve(c.args());
        return true;
      });
  r->receive(origin("main"), R"({"kind":"invoke","id":1,"cmd":"x","args":{"a":1,"a":2}})");
  r->receive(origin("main"), R"({"kind":"invoke","id":2,"cmd":"secret","args":{"a":1,"a":2}})");
  r->receive(origin("main"), R"({"kind":"invoke","id":3,"id":4,"cmd":"x","args":{}})");
  ASSERT_EQ(sink.got.size(), 3u);
  EXPECT_EQ(std::get<2>(sink.got[0]),
            Json::parse(R"({"kind":"answer","id":1,"ok":false,)"
                        R"("error":"invalid args for command `x`: duplicate member \"a\""})"));
  EXPECT_EQ(std::get<2>(sink.got[1])["error"], "Command secret not allowed by ACL");
  // The last of two ids, as the lenient reading keeps it.
  EXPECT_EQ(std::get<2>(sink.got[2])["id"], 4);
  EXPECT_EQ(std::get<2>(sink.got[2])["ok"], false);
  EXPECT_EQ(bodies, 0);
}

TEST_F(IpcRouterTest, EventsReachTheirListeners) {
  auto r = make(nullptr, nullptr);
  EXPECT_TRUE(
      call(*r, origin("main"), "plugin:event|listen", Json{{"event", "x://a"}, {"handler", 5}}).ok);
  EXPECT_TRUE(
      call(*r, origin("mox"), "plugin:event|listen", Json{{"event", "x://a"}, {"handler", 9}}).ok);
  std::vector<Json> program;
  r->listen("x://a", [&](const Json& p) { program.push_back(p); });

  r->emit("x://a", 1);
  r->emitTo("mox", "x://a", 2);
  r->emit("x://other", 3);
  ASSERT_EQ(sink.got.size(), 3u);
  EXPECT_EQ(
      std::get<2>(sink.got[0]),
      Json::parse(R"({"kind":"event","handler":5,"event":{"event":"x://a","id":5,"payload":1}})"));
  EXPECT_EQ(std::get<0>(sink.got[2]), "mox");
  EXPECT_EQ(std::get<2>(sink.got[2])["event"]["payload"], 2);
  EXPECT_EQ(program, (std::vector<Json>{1}));  // targeted events are for pages only

  // A page's emit reaches the program and the pages.
  EXPECT_TRUE(
      call(*r, origin("mox"), "plugin:event|emit", Json{{"event", "x://a"}, {"payload", "p"}}).ok);
  EXPECT_EQ(program.back(), "p");
  EXPECT_TRUE(call(*r, origin("mox"), "plugin:event|emit_to",
                   Json{{"target", "main"}, {"event", "x://a"}, {"payload", 4}})
                  .ok);
  EXPECT_EQ(std::get<0>(sink.got.back()), "main");

  EXPECT_TRUE(
      call(*r, origin("main"), "plugin:event|unlisten", Json{{"event", "x://a"}, {"eventId", 5}})
          .ok);
  EXPECT_TRUE(r->pageListeners("main", "x://a").empty());
  EXPECT_EQ(r->pageListeners("mox", "x://a"), (std::vector<uint32_t>{9}));

  EXPECT_FALSE(
      call(*r, origin("main"), "plugin:event|listen", Json{{"event", "bad name"}, {"handler", 1}})
          .ok);
  EXPECT_FALSE(call(*r, origin("main"), "plugin:event|listen", Json{{"handler", 1}}).ok);
  EXPECT_FALSE(call(*r, origin("main"), "plugin:event|listen", Json{{"event", "a"}}).ok);
}

TEST_F(IpcRouterTest, ListenersOfAnEarlierPageAreNotReached) {
  auto r = make(nullptr, nullptr);
  call(*r, origin("main", "u", 1), "plugin:event|listen", Json{{"event", "e"}, {"handler", 1}});
  // The view loaded a new page (document 2), which listens with the same handler number.
  call(*r, origin("main", "u", 2), "plugin:event|listen", Json{{"event", "f"}, {"handler", 1}});
  r->emit("e", 0);
  r->emit("f", 0);
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(std::get<1>(sink.got[0]), 2u);
  EXPECT_EQ(std::get<2>(sink.got[0])["event"]["event"], "f");
}

TEST_F(IpcRouterTest, ChannelsOfTheCallingPage) {
  std::optional<Channel> kept;
  std::string refused;
  auto r = make(nullptr, [&](const Invoke& c) {
    auto ch = c.channel(c.args()["onEvent"]);
    if (!ch) {
      refused = ch.error().message();
      c.reject(refused);
      return true;
    }
    kept = *ch;
    c.resolve(ch->id());
    return true;
  });
  EXPECT_TRUE(call(*r, origin("main", "u", 3), "open", Json{{"onEvent", "__CHANNEL__:42"}}).ok);
  ASSERT_TRUE(kept);
  kept->send(Json{{"line", "x"}});
  EXPECT_EQ(std::get<1>(sink.got.back()), 3u);
  EXPECT_EQ(std::get<2>(sink.got.back()),
            Json::parse(R"({"kind":"channel","id":42,"message":{"line":"x"}})"));
  for (Json bad : {Json("__CHANNEL__:"), Json("__CHANNEL__:x1"), Json("chan"), Json(5)}) {
    call(*r, origin("main"), "open", Json{{"onEvent", bad}});
    EXPECT_NE(refused.find("expected a string in the `__CHANNEL__:ID` format"), std::string::npos);
  }
  EXPECT_EQ(refused, "invalid channel value `5`, expected a string in the `__CHANNEL__:ID` format");
  r.reset();
  EXPECT_FALSE(kept->valid());
  kept->send(1);  // the router is gone: dropped
}

}  // namespace
}  // namespace desktop::shell
