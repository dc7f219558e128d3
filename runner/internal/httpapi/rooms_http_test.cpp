#include "runner/internal/httpapi/rooms_http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "runner/internal/httpapi/rails_fixture_test.h"
#include "runner/internal/room/room.h"

namespace runner::httpapi {
namespace {

using testsupport::ControlAnswer;

class RoomRoutesTest : public RailsFixture {
 protected:
  void SetUp() override {
    RailsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ws_ = repo(m_->Root + "/app");
  }
  void withRoom() {
    startServer(false, {WithRoom(room::New(svc_.url(), "tok")), WithRoomAuthor("runner/test")});
  }
  void propose(const std::string& id, const std::string& branch, const std::string& status,
               bool green, const std::string& summary = "a change") {
    base::json::Value p = base::json::Value::object();
    p["id"] = id;
    p["participantId"] = "alice";
    p["branch"] = branch;
    p["summary"] = summary;
    p["green"] = green;
    p["status"] = status;
    proposals_.push_back(p);
    svc_.setProposals("t", proposals_);
  }
  // A branch off the first commit with one commit changing `file`.
  void branchWith(const std::string& branch, const std::string& file, const std::string& text) {
    git(ws_, {"checkout", "-q", "-b", branch});
    put(ws_ + "/" + file, text);
    git(ws_, {"add", "-A"});
    git(ws_, {"commit", "-q", "-m", "on " + branch});
    git(ws_, {"checkout", "-q", "main"});
  }
  base::http::ResponseRecorder merge(const std::string& proposal) {
    return serve("POST", "/rooms/t/merge",
                 R"({"workspace":"app","proposal":")" + proposal + R"("})");
  }

  std::string ws_;
  base::json::Value proposals_ = base::json::Value::array();
};

TEST_F(RoomRoutesTest, AMergeWithoutARoomAnswersBeforeReadingTheBody) {
  startServer(false);
  auto w = serve("POST", "/rooms/t/merge", "not json at all");
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(body(w)["error"], "room_unconfigured");
  EXPECT_EQ(body(w)["message"],
            "this runner is not connected to any room — set the control URL and the owner's "
            "service token");
}

TEST_F(RoomRoutesTest, OnlyAnAcceptedGreenPlainBranchIsMerged) {
  withRoom();
  propose("open-red", "fh/room/t/alice", "open", false);
  propose("red", "fh/room/t/alice", "accepted", false);
  propose("dash", "-x", "accepted", true);
  struct Case {
    std::string body;
    int status;
    std::string code, message;
  } cases[] = {
      {"nope", 400, "bad_request", "body must be JSON"},
      {R"({"workspace":"app","proposal":"  "})", 400, "bad_request", "proposal is required"},
      {R"({"workspace":"app","proposal":"ghost"})", 404, "not_found",
       "the room knows no proposal under this id"},
      {R"({"workspace":"app","proposal":"open-red"})", 409, "not_accepted",
       "this proposal is open — only an accepted one gets merged"},
      {R"({"workspace":"app","proposal":"red"})", 409, "not_green",
       "a red proposal is not a candidate yet"},
      {R"({"workspace":"app","proposal":"dash"})", 400, "bad_request",
       "ref must be a plain git ref (no leading dash, no whitespace)"},
      {R"({"workspace":"../x","proposal":"dash"})", 400, "bad_request", ""},
  };
  for (const auto& c : cases) {
    auto w = serve("POST", "/rooms/t/merge", c.body);
    EXPECT_EQ(w.code(), c.status) << c.body << " " << w.body();
    EXPECT_EQ(body(w)["error"], c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(body(w)["message"], c.message) << c.body;
    }
  }
  EXPECT_TRUE(svc_.roomPosts("t").empty());

  svc_.answerNext("GET", "/api/rooms/t/proposals", ControlAnswer{500, "down"});
  auto unreachable = merge("red");
  EXPECT_EQ(unreachable.code(), 502);
  EXPECT_EQ(body(unreachable)["error"], "room_unreachable");
  EXPECT_EQ(body(unreachable)["message"], "room: down");
}

TEST_F(RoomRoutesTest, AConflictIsAbortedAndTheRoomToldSo) {
  withRoom();
  branchWith("fh/room/t/alice", "README.md", "# theirs\n");
  put(ws_ + "/README.md", "# ours\n");
  git(ws_, {"commit", "-q", "-am", "ours"});
  std::string head = git(ws_, {"rev-parse", "HEAD"});
  propose("p1", "fh/room/t/alice", "accepted", true);

  auto w = merge("p1");
  EXPECT_EQ(w.code(), 409) << w.body();
  EXPECT_EQ(body(w)["error"], "merge_failed");
  std::string message = body(w)["message"].get<std::string>();
  size_t conflict = message.find("CONFLICT");
  EXPECT_NE(conflict, std::string::npos) << message;
  // git's output once, not again inside the error's text.
  EXPECT_EQ(message.find("CONFLICT", conflict + 1), std::string::npos) << message;
  EXPECT_EQ(git(ws_, {"status", "--porcelain"}), "");
  EXPECT_EQ(git(ws_, {"rev-parse", "HEAD"}), head);
  auto posts = svc_.roomPosts("t");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(base::json::encode(posts[0]),
            R"({"authorId":"runner/test","kind":"fact",)"
            R"("text":"merge of fh/room/t/alice failed — the tree was left untouched",)"
            R"("ref":{"branch":"fh/room/t/alice"}})");
}

TEST_F(RoomRoutesTest, ACleanMergeCommitsWithTheSummary) {
  withRoom();
  branchWith("fh/room/t/bob", "b.txt", "bee\n");
  propose("p2", "fh/room/t/bob", "accepted", true, "add b");
  auto w = merge("p2");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(body(w)["branch"], "fh/room/t/bob");
  EXPECT_EQ(body(w)["merged"], true);
  EXPECT_TRUE(body(w)["output"].is_string());
  EXPECT_EQ(git(ws_, {"log", "-1", "--format=%s"}), "merge fh/room/t/bob: add b");
  EXPECT_TRUE(base::fs::stat(ws_ + "/b.txt"));
  auto posts = svc_.roomPosts("t");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["text"], "merged fh/room/t/bob");
  EXPECT_EQ(posts[0]["ref"]["branch"], "fh/room/t/bob");
}

TEST_F(RoomRoutesTest, AWakeRecordsTheBodysTopicWhenThereIsAJournal) {
  std::vector<journal::Event> events;
  RoomsHttp rooms(m_, nullptr, "", {}, [&events](const journal::Event& e) -> base::Status {
    events.push_back(e);
    return {};
  });
  base::http::Request r("POST", "/rooms/t/wake", {},
                        R"({"topic":"other","since":35,"participant":"p"})");
  r.setPathValue("topic", "t");
  base::http::ResponseRecorder w;
  rooms.handleRoomWake(w, r);
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"ok\":true,\"since\":35}\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, "room-wake-other-z");
  EXPECT_EQ(events[0].title, "room other: something new from #35");
  EXPECT_EQ(events[0].source, "room");
  EXPECT_EQ(events[0].kind, "note");
  EXPECT_TRUE(base::parseRFC3339(events[0].at));
  EXPECT_TRUE(events[0].at.ends_with("Z")) << events[0].at;

  // The route table's server has no journal: it answers all the same.
  startServer(false);
  auto plain = serve("POST", "/rooms/t/wake", R"({"since":-2})");
  EXPECT_EQ(plain.code(), 200);
  EXPECT_EQ(plain.body(), "{\"ok\":true,\"since\":-2}\n");
  EXPECT_EQ(serve("POST", "/rooms/t/wake", R"({"since":"x"})").code(), 400);
}

TEST_F(RoomRoutesTest, AParticipantsWorktreeIsMadeAndReleased) {
  startServer(false);
  const std::string req = R"({"workspace":"app","participant":"alice"})";
  auto missing = serve("DELETE", "/rooms/t/worktree", req);
  EXPECT_EQ(missing.code(), 200) << missing.body();
  EXPECT_EQ(missing.body(), "{\"released\":true}\n");
  EXPECT_EQ(body(serve("POST", "/rooms/t/worktree",
                       R"({"workspace":"app","participant":" "})"))["message"],
            "participant is required");

  auto made = serve("POST", "/rooms/t/worktree", req);
  ASSERT_EQ(made.code(), 200) << made.body();
  std::string path = body(made)["path"].get<std::string>();
  EXPECT_EQ(body(made)["branch"], "fh/room/t/alice");
  EXPECT_EQ(body(made)["fresh"], true);
  put(path + "/scratch.txt", "x");

  auto dirty = serve("DELETE", "/rooms/t/worktree", req);
  EXPECT_EQ(dirty.code(), 409);
  EXPECT_EQ(body(dirty)["error"], "worktree_dirty");
  EXPECT_EQ(body(dirty)["message"],
            "1 uncommitted file(s) in this participant's worktree — commit them, or release with "
            "force");
  auto badId = serve("DELETE", "/rooms/t/worktree", R"({"workspace":"../x","participant":"a"})");
  EXPECT_EQ(badId.code(), 409);
  EXPECT_EQ(body(badId)["error"], "worktree_dirty");

  auto forced = serve("DELETE", "/rooms/t/worktree",
                      R"({"workspace":"app","participant":"alice","force":true})");
  EXPECT_EQ(forced.code(), 200) << forced.body();
  EXPECT_FALSE(base::fs::lstat(path));
}

}  // namespace
}  // namespace runner::httpapi
