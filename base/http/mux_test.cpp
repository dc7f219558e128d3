#include "base/http/mux.h"

#include <gtest/gtest.h>

#include "base/http/recorder.h"

namespace base::http {
namespace {

// Each handler answers with its pattern and the wildcard values it sees.
std::unique_ptr<Mux> makeMux(const std::vector<std::string>& patterns) {
  auto m = std::make_unique<Mux>();
  for (const auto& p : patterns) {
    m->handle(p, [p](ResponseWriter& w, Request& r) {
      std::string body = p;
      for (auto name : {"id", "path", "action", "name", "rest", "a", "b"}) {
        std::string v = r.pathValue(name);
        if (!v.empty()) body += " " + std::string(name) + "=" + v;
      }
      (void)w.write(body);
    });
  }
  return m;
}

struct Answer {
  int code;
  std::string body;
  std::string location;
};

Answer serve(const Mux& m, std::string_view target, std::string method = "GET") {
  Request r(std::move(method), target);
  ResponseRecorder w;
  m.serveHTTP(w, r);
  return {w.code(), w.body(), w.headers().get("Location")};
}

// The runner's shape of table: literals, one-segment wildcards, rest wildcards and the catch-all.
const std::vector<std::string> kTable = {
    "/",
    "/healthz",
    "/workspaces",
    "/workspaces/{id}",
    "/workspaces/{id}/files",
    "/workspaces/{id}/files/{path...}",
    "/workspaces/{id}/dirs/{path...}",
    "/workspaces/{id}/git/review/{rid}",
    "/workspaces/{id}/git/review/settings",
    "/companion/backlog/{id}",
    "/companion/backlog/pause",
    "/docker/containers/{id}/{action}",
    "/docker/containers/{id}/logs",
    "/static/",
};

TEST(Mux, MostSpecificPatternWins) {
  struct Case {
    std::string target;
    std::string body;
  } cases[] = {
      {"/healthz", "/healthz"},
      {"/healthz/", "/"},
      {"/workspaces", "/workspaces"},
      {"/workspaces/", "/"},
      {"/workspaces/w1", "/workspaces/{id} id=w1"},
      {"/workspaces/w1/files", "/workspaces/{id}/files id=w1"},
      {"/workspaces/w1/files/", "/workspaces/{id}/files/{path...} id=w1"},
      {"/workspaces/w1/files/a/b.txt", "/workspaces/{id}/files/{path...} id=w1 path=a/b.txt"},
      {"/workspaces/w1/git/review/settings", "/workspaces/{id}/git/review/settings id=w1"},
      {"/workspaces/w1/git/review/r7", "/workspaces/{id}/git/review/{rid} id=w1"},
      {"/companion/backlog/pause", "/companion/backlog/pause"},
      {"/companion/backlog/resume", "/companion/backlog/{id} id=resume"},
      {"/docker/containers/c1/logs", "/docker/containers/{id}/logs id=c1"},
      {"/docker/containers/c1/start", "/docker/containers/{id}/{action} id=c1 action=start"},
      {"/docker/containers/c1", "/"},
      {"/static/app.js", "/static/"},
      {"/static/", "/static/"},
      {"/nothing/here", "/"},
      // An encoded "/" stays inside its segment; other escapes are decoded.
      {"/workspaces/a%2Fb", "/workspaces/{id} id=a/b"},
      {"/workspaces/a%20b/files", "/workspaces/{id}/files id=a b"},
      {"/workspaces/w1/files/x%2Fy/z", "/workspaces/{id}/files/{path...} id=w1 path=x/y/z"},
      // A literal may be written escaped by the client.
      {"/he%61lthz", "/healthz"},
  };
  // Registration order must not matter: forwards and backwards give the same answers.
  std::vector<std::string> reversed(kTable.rbegin(), kTable.rend());
  const std::vector<std::string>* tables[] = {&kTable, &reversed};
  for (const auto* table : tables) {
    auto m = makeMux(*table);
    for (const auto& c : cases) {
      auto a = serve(*m, c.target);
      EXPECT_EQ(a.code, 200) << c.target;
      EXPECT_EQ(a.body, c.body) << c.target;
    }
  }
}

TEST(Mux, UncleanPathsRedirectPermanently) {
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"//healthz", "/healthz"},
      {"/workspaces//w1", "/workspaces/w1"},
      {"/workspaces/./w1", "/workspaces/w1"},
      {"/workspaces/w1/../w2", "/workspaces/w2"},
      {"/a/b/..", "/a"},
      {"/..", "/"},
      {"/workspaces/w1/files/x/../y?token=t&a=1", "/workspaces/w1/files/y?token=t&a=1"},
      {"/static//x/", "/static/x/"},
      // A registered subtree without its trailing slash is sent to it.
      {"/static", "/static/"},
      {"/static?q=1", "/static/?q=1"},
      {"/workspaces/w1/dirs", "/workspaces/w1/dirs/"},
  };
  auto m = makeMux(kTable);
  for (const auto& c : cases) {
    auto a = serve(*m, c.target);
    EXPECT_EQ(a.code, 301) << c.target;
    EXPECT_EQ(a.location, c.location) << c.target;
  }
  // Encoded dots are not path syntax.
  EXPECT_EQ(serve(*m, "/workspaces/%2E%2E").body, "/workspaces/{id} id=..");
}

TEST(Mux, UnknownPathWithoutCatchAllIsNotFound) {
  auto m = makeMux({"/healthz"});
  auto a = serve(*m, "/nope");
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  Request r("GET", "/nope");
  ResponseRecorder w;
  m->serveHTTP(w, r);
  EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
}

TEST(Mux, MatchedPatternIsOnTheRequest) {
  Mux m;
  std::string seen;
  m.handle("/a/{x}", [&](ResponseWriter&, Request& r) { seen = r.pattern(); });
  serve(m, "/a/1");
  EXPECT_EQ(seen, "/a/{x}");
}

TEST(Mux, BadOrConflictingPatternsAreRefused) {
  for (std::string p : {"", "healthz", "/a/{x", "/a/b{x}", "/a/{x...}/b", "/a/{1x}", "/a//b",
                        "/a/{x}/{x}", "GET /a"}) {
    Mux m;
    EXPECT_THROW(m.handle(p, [](ResponseWriter&, Request&) {}), std::invalid_argument) << p;
  }
  Mux m;
  m.handle("/a/{x}", [](ResponseWriter&, Request&) {});
  EXPECT_THROW(m.handle("/a/{y}", [](ResponseWriter&, Request&) {}), std::invalid_argument);
  m.handle("/a/{x}/", [](ResponseWriter&, Request&) {});
  EXPECT_THROW(m.handle("/a/{x}/{rest...}", [](ResponseWriter&, Request&) {}),
               std::invalid_argument);
}

TEST(CleanPath, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "/"},         {"/", "/"},         {"//", "/"},
      {"/a", "/a"},      {"a", "/a"},        {"/a/", "/a/"},
      {"/a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/../a", "/a"},   {"/a/..", "/"},     {"/a/b/../", "/a/"},
      {"/a/.", "/a"},    {"/./", "/"},       {"/a%2F..", "/a%2F.."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(CleanPath, CleanIsWhatCleaningLeavesAlone) {
  for (std::string p :
       {"",        "/",      "//",    "/a",      "a",      "/a/",     "/a//b",   "/a/./b",
        "/a/../b", "/..",    "/.",    "/a/..",   "/a/.",   "/./",     "/a%2F..", "/.a",
        "/..a",    "/a/..b", "/a./b", "/a/b/c/", "/a/b//", "/a/b/..", "/ws"}) {
    EXPECT_EQ(isCleanPath(p), cleanPath(p) == p) << p;
  }
}

}  // namespace
}  // namespace base::http
