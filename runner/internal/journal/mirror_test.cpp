#include "runner/internal/journal/mirror.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/host.h"
#include "tests/support/control/control.h"
#include "tests/support/eventually.h"
#include "tests/support/tempdir.h"

namespace runner::journal {
namespace {

using base::json::Value;

Event mev(std::string kind, std::string source, std::string project, std::string title) {
  Event e;
  e.id = "e1";
  e.at = "2026-03-01T10:00:00Z";
  e.kind = std::move(kind);
  e.source = std::move(source);
  e.project = std::move(project);
  e.title = std::move(title);
  return e;
}

// The mirror's log lines, kept for the test.
struct MirrorLines {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  MirrorLogger logger() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> get() const {
    std::lock_guard lk(mu);
    return lines;
  }
  size_t count(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& l : get()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

std::vector<std::string> callPaths(const testsupport::ControlService& svc) {
  std::vector<std::string> out;
  for (const auto& c : svc.calls()) out.push_back(c.method + " " + c.path);
  return out;
}

TEST(JournalMirrorLineTest, Labels) {
  std::string t280, t281;
  for (int i = 0; i < 280; ++i) t280 += "é";
  t281 = t280 + "ж";
  std::string cut;
  for (int i = 0; i < 279; ++i) cut += "é";
  struct Case {
    Event e;
    std::string want;
  };
  std::vector<Case> cases = {
      {mev("note", "web", "shop", "Fix login"), "заметка · web · shop: Fix login"},
      {mev("session", "vem-code", "", "  go  "), "сессия · vem-code: go"},
      {mev("fix", "", "", " "), "починка"},
      {mev("note", "note", "", ""), "заметка"},
      {mev("run", "flow", "", "x"), "run · flow: x"},
      {mev("note", "", "", t280), "заметка: " + t280},
      {mev("note", "", "", t281), "заметка: " + cut + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.e), c.want);
}

TEST(JournalMirrorTest, NoMirrorWithoutATokenOrASafeBase) {
  EXPECT_EQ(NewMirror("http://127.0.0.1:9", " ", "n"), nullptr);
  EXPECT_EQ(NewMirror("  ", "tok", "n"), nullptr);
  EXPECT_EQ(NewMirror("http://example.com", "tok", "n"), nullptr);
  // Without a mirror the file is the whole journal.
  testsupport::TempDir dir;
  Mirrored j(*Open(dir.path() + "/journal.jsonl"), nullptr);
  ASSERT_TRUE(j.Append(mev("note", "web", "", "t")));
  EXPECT_EQ(j.List({})->size(), 1u);
}

TEST(JournalMirrorTest, BaseNodeAndAuthor) {
  MirrorLines log;
  auto m = NewMirror("https://control.invalid//", "tok", "  ", log.logger());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->base(), "https://control.invalid");
  EXPECT_EQ(m->authorID(), "runner/" + base::hostName());
  m->Close();
  m->Close();
  m->Send(mev("note", "web", "", "after close"));
  m.reset();
  EXPECT_EQ(log.count("queue full"), 0u);
}

class JournalMirrorTreeTest : public ::testing::Test {
 protected:
  // Sends one event and waits until its note arrived.
  void mirrorOne(std::string_view node = "box") {
    auto m = NewMirror(svc_.url() + "/", "tok", node, log_.logger());
    ASSERT_NE(m, nullptr);
    m->Send(mev("note", "web", "shop", "Fix login"));
    ASSERT_TRUE(svc_.waitForCtxNotes(1));
  }

  testsupport::ControlService svc_;
  MirrorLines log_;
};

TEST_F(JournalMirrorTreeTest, AnEmptyTreeGetsContextGroupTopicSessionAndNote) {
  svc_.requireToken("tok");
  mirrorOne();
  EXPECT_EQ(callPaths(svc_),
            (std::vector<std::string>{"GET /api/ctx/tree", "POST /api/ctx/contexts",
                                      "POST /api/ctx/groups", "POST /api/ctx/topics",
                                      "POST /api/ctx/topics/top-3/sessions",
                                      "POST /api/ctx/sessions/ses-4/note"}));
  auto calls = svc_.calls();
  EXPECT_EQ(calls[1].body, R"({"name":"Vemora"})");
  EXPECT_EQ(calls[2].body, R"({"contextId":"ctx-1","name":"Машина"})");
  EXPECT_EQ(calls[3].body, R"({"groupId":"grp-2","title":"box"})");
  EXPECT_EQ(calls[4].body, R"({"origin":"desktop","provider":"local","title":"box"})");
  EXPECT_EQ(calls[5].body, R"({"authorId":"runner/box","provider":"local","role":"assistant",)"
                           R"("text":"заметка · web · shop: Fix login"})");
  EXPECT_EQ(calls[5].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].headers.get("Authorization"), "Bearer tok");
  EXPECT_TRUE(log_.get().empty());
}

TEST_F(JournalMirrorTreeTest, TheTreeDecidesWhatIsMade) {
  struct Case {
    std::string name;
    Value tree;
    std::vector<std::string> made;  // the posts before the session's
  };
  std::vector<Case> cases = {
      {"context without the group",
       Value::parse(R"([{"id":"c1","name":"Vemora","groups":[{"id":"g0","name":"Other"}]}])"),
       {"POST /api/ctx/groups", "POST /api/ctx/topics"}},
      {"only the second context has the group",
       Value::parse(R"([{"id":"c1","name":"Vemora","groups":[]},
                        {"id":"c2","name":"Vemora","groups":[{"id":"g2","name":"Машина","topics":[]}]}])"),
       {"POST /api/ctx/topics"}},
      {"the topic exists",
       Value::parse(R"([{"id":"c1","name":"Vemora","groups":[{"id":"g1","name":"Машина",
                          "topics":[{"id":"t9","title":"other"},{"id":"t1","title":"box"}]}]}])"),
       {}},
  };
  for (const auto& c : cases) {
    testsupport::ControlService svc;
    svc.setCtxTree(c.tree);
    auto m = NewMirror(svc.url(), "tok", "box", log_.logger());
    m->Send(mev("note", "web", "", "x"));
    ASSERT_TRUE(svc.waitForCtxNotes(1)) << c.name;
    auto got = callPaths(svc);
    ASSERT_EQ(got.size(), c.made.size() + 3) << c.name;
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end() - 2), c.made) << c.name;
    if (c.name == "context without the group") {
      EXPECT_EQ(svc.calls()[1].body, R"({"contextId":"c1","name":"Машина"})");
    }
    if (c.name == "only the second context has the group") {
      EXPECT_EQ(svc.calls()[1].body, R"({"groupId":"g2","title":"box"})");
    }
    if (c.name == "the topic exists") {
      EXPECT_EQ(got[1], "POST /api/ctx/topics/t1/sessions");
    }
  }
}

TEST_F(JournalMirrorTreeTest, AFailedNoteOpensANewSessionForTheNext) {
  svc_.answerNext("POST", "/api/ctx/sessions/ses-4/note", {404, "{}"});
  auto m = NewMirror(svc_.url(), "tok", "box", log_.logger());
  m->Send(mev("note", "web", "", "first"));
  m->Send(mev("note", "web", "", "second"));
  ASSERT_TRUE(svc_.waitForCtxNotes(1));
  auto notes = svc_.ctxNotes();
  EXPECT_EQ(notes[0].session, "ses-5");
  EXPECT_EQ(notes[0].body["text"], "заметка · web: second");
  EXPECT_EQ(log_.get(), std::vector<std::string>{
                            "note failed: POST /api/ctx/sessions/ses-4/note: 404 Not Found"});
  // The second event read the tree again and found the topic the first made.
  EXPECT_EQ(svc_.callsTo("/api/ctx/tree").size(), 2u);
  EXPECT_EQ(svc_.callsTo("/api/ctx/topics").size(), 1u);
}

TEST_F(JournalMirrorTreeTest, IdsFromTheServiceStayOnePathSegment) {
  svc_.setCtxTree(Value::parse(R"([{"id":"c1","name":"Vemora","groups":[{"id":"g1",
      "name":"Машина","topics":[{"id":"a/b","title":"box"}]}]}])"));
  svc_.answerNext("POST", "/api/ctx/topics/a%2Fb/sessions",
                  {200, R"({"session":{"id":"../x?y#z"}})"});
  auto m = NewMirror(svc_.url(), "tok", "box", log_.logger());
  m->Send(mev("note", "web", "", "x"));
  ASSERT_TRUE(svc_.waitForCtxNotes(1));
  EXPECT_EQ(callPaths(svc_),
            (std::vector<std::string>{"GET /api/ctx/tree", "POST /api/ctx/topics/a%2Fb/sessions",
                                      "POST /api/ctx/sessions/%2E%2E%2Fx%3Fy%23z/note"}));
  EXPECT_EQ(svc_.ctxNotes()[0].session, "../x?y#z");
}

// An answer without the id it should carry fails that event's send; the next event starts over
// from the tree and gets through.
TEST(JournalMirrorIdsTest, AnAnswerWithoutItsIdFailsThatSendOnly) {
  struct Case {
    std::string path, answer, logged;
  } cases[] = {
      {"/api/ctx/contexts", R"({"context":{}})",
       "no session: POST /api/ctx/contexts: the answer has no context id"},
      {"/api/ctx/groups", R"({"group":{"id":""}})",
       "no session: POST /api/ctx/groups: the answer has no group id"},
      {"/api/ctx/topics", R"({})", "no session: POST /api/ctx/topics: the answer has no topic id"},
      {"/api/ctx/topics/top-3/sessions", R"({"session":{"id":""}})",
       "no session: POST /api/ctx/topics/top-3/sessions: the answer has no session id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testsupport::ControlService svc;
    MirrorLines log;
    svc.answerNext("POST", c.path, {200, c.answer});
    auto m = NewMirror(svc.url(), "tok", "box", log.logger());
    m->Send(mev("note", "web", "", "first"));
    m->Send(mev("note", "web", "", "second"));
    ASSERT_TRUE(svc.waitForCtxNotes(1));
    auto notes = svc.ctxNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].body["text"], "заметка · web: second");
    EXPECT_EQ(log.get(), std::vector<std::string>{c.logged});
    for (const auto& call : callPaths(svc)) EXPECT_EQ(call.find("//"), std::string::npos) << call;
  }
}

// A listener that takes connections into its backlog and never answers: requests hang until
// the client gives up.
struct SilentListener {
  base::UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
  int port = 0;
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd.get(), 128);
    socklen_t n = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
};

TEST(JournalMirrorQueueTest, QuickAppendsToAServiceThatDoesNotAnswerDropAndNeverWait) {
  SilentListener silent;
  testsupport::TempDir dir;
  MirrorLines log;
  base::http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(60);  // the pump holds one event while the rest arrive
  auto mirror = NewMirror("http://127.0.0.1:" + std::to_string(silent.port), "tok", "box",
                          log.logger(), std::make_shared<base::http::Client>(opts));
  ASSERT_NE(mirror, nullptr);
  auto store = *Open(dir.path() + "/journal.jsonl");
  {
    Mirrored j(store, mirror);
    for (int i = 0; i < 100; ++i) {
      Event e = mev("note", "web", "", "t");
      e.id = "e" + std::to_string(i);
      ASSERT_TRUE(j.Append(e));
    }
  }
  EXPECT_EQ(store->List({})->size(), 100u);
  EXPECT_GE(log.count("queue full, dropping web/note"), 35u);
  // The close drains for a while, then drops what is left instead of waiting on the service.
  mirror->Close();
  mirror.reset();
  EXPECT_EQ(log.count("closing, dropping "), 1u);
  EXPECT_GE(log.count("no session: "), 1u);
}

}  // namespace
}  // namespace runner::journal
