#include "runner/internal/httpapi/journal_http.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/http/recorder.h"
#include "base/json.h"
#include "runner/internal/journal/mirror.h"
#include "runner/internal/workspace/sessions.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {
namespace {

using base::http::Request;
using base::http::ResponseRecorder;

class JournalHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = workspace::sessionRoots;
    workspace::sessionRoots = [this]() -> base::Result<journal::SessionRoots> {
      return journal::SessionRoots{dir_.path() + "/claude", dir_.path() + "/codex"};
    };
  }
  void TearDown() override { workspace::sessionRoots = saved_; }

  ResponseRecorder call(JournalHttp& h, void (JournalHttp::*fn)(W&, R&), std::string method,
                        std::string target, std::string body = "") {
    Request r(std::move(method), std::move(target), {}, std::move(body));
    ResponseRecorder w;
    (h.*fn)(w, r);
    return w;
  }
  ResponseRecorder post(std::string body) {
    return call(http_, &JournalHttp::handleJournalAppend, "POST", "/journal/events",
                std::move(body));
  }
  std::string file() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testsupport::TempDir dir_;
  std::string path_ = dir_.path() + "/.vemora/journal.jsonl";
  std::shared_ptr<journal::Store> store_ = *journal::Open(path_);
  JournalHttp http_{std::make_shared<journal::Mirrored>(store_, nullptr)};
  workspace::SessionRootsSource saved_;
};

constexpr const char* kNote =
    R"({"id":"n1","at":"2026-03-01T10:00:00Z","source":"web","kind":"note","title":"Fix")";

TEST_F(JournalHttpTest, AppendRefusesWhatIsNoSingleKnownEvent) {
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"unknown member", std::string(kNote) + R"(,"colour":"red"})", 400,
       R"({"error":"bad_request","message":"json: unknown field \"colour\""})"},
      {"nested unknown member", std::string(kNote) + R"(,"ref":{"path":"p","line":3}})", 400,
       R"({"error":"bad_request","message":"json: unknown field \"ref.line\""})"},
      {"two events", std::string(kNote) + "}\n" + kNote + "}", 400,
       R"({"error":"bad_request","message":"one event per request; batch is not supported"})"},
      {"a stray closer", std::string(kNote) + "}}", 400,
       R"({"error":"bad_request","message":"invalid character '}' after top-level value"})"},
      {"a list", "[]", 400,
       R"({"error":"bad_request","message":"json: cannot unmarshal array into an event"})"},
      {"no id", R"({"at":"2026-03-01T10:00:00Z","source":"web","kind":"note","title":"x"})", 400,
       R"({"error":"bad_request","message":"id is required: invalid journal event"})"},
      {"past the cap", "{\"title\":\"" + std::string(kMaxJSONBody, 'x') + "\"}", 413,
       R"({"error":"too_large","message":"request body exceeds 1 MiB"})"},
      {"2 MiB", "{\"title\":\"" + std::string(2 * kMaxJSONBody, 'x') + "\"}", 413,
       R"({"error":"too_large","message":"request body exceeds 1 MiB"})"},
  };
  for (const auto& c : cases) {
    auto w = post(c.body);
    EXPECT_EQ(w.code(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.answer + "\n") << c.name;
  }
  EXPECT_EQ(file(), "");
}

TEST_F(JournalHttpTest, AppendAnswersTheEventAsDecoded) {
  auto w = post(std::string(kNote) + R"(,"STATUS":"open"}   )" + "\n\t");
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(w.body(),
            R"({"id":"n1","at":"2026-03-01T10:00:00Z","source":"web","kind":"note","title":"Fix",)"
            R"("status":"open"})"
            "\n");
  EXPECT_EQ(file(), w.body());
}

TEST_F(JournalHttpTest, ListStatsAndTheirFilters) {
  ASSERT_EQ(post(std::string(kNote) + R"(,"status":"open"})").code(), 201);
  ASSERT_EQ(
      post(
          std::string(kNote) +
          R"(,"status":"done","anchors":[{"kind":"file","path":"a"},{"kind":"file","path":"a"},{"kind":"File","path":"b"}]})")
          .code(),
      201);
  auto list = [this](const std::string& q) {
    auto w = call(http_, &JournalHttp::handleJournalList, "GET", "/journal/events" + q);
    EXPECT_EQ(w.code(), 200) << q;
    auto v = base::json::parse(w.body());
    return v ? (*v)["events"].size() : 99u;
  };
  EXPECT_EQ(list(""), 1u);
  EXPECT_EQ(list("?history=1"), 2u);
  EXPECT_EQ(list("?history=true"), 1u);
  EXPECT_EQ(list("?history=01"), 1u);
  EXPECT_EQ(list("?kind=nothing"), 1u);
  EXPECT_EQ(list("?status=open"), 0u);
  EXPECT_EQ(list("?history=1&status=open&limit=x"), 1u);
  auto stats = call(http_, &JournalHttp::handleJournalStats, "GET", "/journal/stats");
  EXPECT_EQ(stats.code(), 200);
  EXPECT_EQ(stats.body(), R"({"byStatus":{"done":1},"byPath":{"a":2}})"
                          "\n");
  auto none = call(http_, &JournalHttp::handleJournalStats, "GET", "/journal/stats?source=x");
  EXPECT_EQ(none.body(), R"({"byStatus":{},"byPath":{}})"
                         "\n");
}

TEST_F(JournalHttpTest, WithoutAJournalOnlyTheSessionRoutesAnswer) {
  JournalHttp bare(nullptr);
  const std::string off =
      R"({"error":"journal_disabled","message":"journal store is not configured"})"
      "\n";
  for (auto fn : {&JournalHttp::handleJournalList, &JournalHttp::handleJournalAppend,
                  &JournalHttp::handleJournalStats}) {
    auto w = call(bare, fn, "GET", "/journal/events", kNote);
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(w.body(), off);
  }
  auto sessions = call(bare, &JournalHttp::handleJournalSessions, "GET", "/journal/sessions");
  EXPECT_EQ(sessions.code(), 200);
  EXPECT_EQ(sessions.body(), R"({"sessions":[]})"
                             "\n");
}

TEST_F(JournalHttpTest, SaidReadsListedSessionsOnly) {
  std::string log = dir_.path() + "/claude/p/s1.jsonl";
  std::filesystem::create_directories(dir_.path() + "/claude/p");
  std::ofstream(log)
      << R"({"type":"user","timestamp":"2026-03-01T10:00:00Z","message":{"role":"user","content":"hello"}})"
      << "\n";
  std::ofstream(dir_.path() + "/other.jsonl") << "{}\n";
  auto said = call(http_, &JournalHttp::handleJournalSaid, "GET",
                   "/journal/sessions/said?path=" + base::http::queryEscape(log));
  EXPECT_EQ(said.code(), 200);
  EXPECT_EQ(said.body(), R"({"said":[{"at":"2026-03-01T10:00:00Z","text":"hello"}]})"
                         "\n");
  auto other =
      call(http_, &JournalHttp::handleJournalSaid, "GET",
           "/journal/sessions/said?path=" + base::http::queryEscape(dir_.path() + "/other.jsonl"));
  EXPECT_EQ(other.code(), 404);
  EXPECT_EQ(other.body(),
            R"({"error":"not_found","message":"no such agent session on this machine"})"
            "\n");
  auto sessions =
      call(http_, &JournalHttp::handleJournalSessions, "GET", "/journal/sessions?limit=120");
  auto v = base::json::parse(sessions.body());
  ASSERT_TRUE(v);
  ASSERT_EQ((*v)["sessions"].size(), 1u);
  EXPECT_EQ((*v)["sessions"][0]["title"], "hello");
}

}  // namespace
}  // namespace runner::httpapi
