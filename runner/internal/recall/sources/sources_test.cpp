#include "runner/internal/recall/sources/sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/fs.h"
#include "runner/internal/memory/store.h"
#include "tests/support/control/control.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/tempdir.h"

namespace runner::recall::sources {
namespace {

using testsupport::TempDir;

void put(const std::string& path, std::string_view data) {
  auto slash = path.rfind('/');
  ASSERT_TRUE(base::fs::makeDirAll(path.substr(0, slash)));
  ASSERT_TRUE(base::fs::writeFileAtomic(path, data, 0644));
}

std::set<std::string> refsOf(const SourceDocs& d) {
  std::set<std::string> out;
  for (const auto& doc : d.changed) out.insert(doc.Ref);
  return out;
}

SourceDocs filesOf(const std::string& root, const std::map<std::string, std::string>& known = {}) {
  auto src = NewFilesFn([root] { return std::vector<std::string>{root}; });
  auto got = src->Docs(base::Context::background(), known);
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : SourceDocs{};
}

TEST(FilesSource, SkipsSecretsHiddenFilesAndDependencyFolders) {
  TempDir t;
  for (const char* name : {"server.PEM", "id_rsa.pub", "credentials.json", "aws.credentials",
                           ".env.local", "node_modules/x.js", ".git/config", "target/out.txt"}) {
    put(t / name, "secret\n");
  }
  put(t / ".github/workflows/ci.yml", "on: push\n");
  put(t / "src/main.cpp", "int main() {}\n");
  EXPECT_EQ(refsOf(filesOf(t.path())),
            (std::set<std::string>{".github/workflows/ci.yml", "src/main.cpp"}));
}

TEST(FilesSource, DocumentFields) {
  TempDir t;
  put(t / "src/a.txt", "hello");
  auto got = filesOf(t.path());
  ASSERT_EQ(got.changed.size(), 1u);
  const Doc& d = got.changed[0];
  EXPECT_EQ(d.Source, "files");
  EXPECT_EQ(d.ID, t.path() + "/src/a.txt");
  EXPECT_EQ(d.Title, "a.txt");
  EXPECT_EQ(d.Text, "hello");
  EXPECT_EQ(d.Ref, "src/a.txt");
  EXPECT_GT(d.At, 0);
}

TEST(FilesSource, IgnoreFileWithFourLinesAndWindowsLineEnds) {
  for (const char* eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol == std::string("\n") ? "LF" : "CRLF");
    TempDir t;
    std::string rules;
    for (const char* line : {"dist/", "*.log", "/tmp", "!keep.log"})
      rules += line + std::string(eol);
    put(t / ".gitignore", rules);
    for (const char* name :
         {"dist/a.js", "web/dist/b.js", "a.log", "deep/keep.log", "tmp", "deep/tmp/x.txt"}) {
      put(t / name, "x");
    }
    put(t / "web/dist.txt", "kept: dist/ names folders only");
    put(t / "ok.txt", "kept");
    EXPECT_EQ(refsOf(filesOf(t.path())), (std::set<std::string>{"ok.txt", "web/dist.txt"}));
  }
}

TEST(GitignoreMatch, Forms) {
  gitignore g;
  g.dirs = {"build"};
  g.endings = {".log"};
  g.names = {"out", "docs/x.md"};
  struct Case {
    const char* rel;
    bool dir;
    bool excluded;
  } cases[] = {
      {"a/build", true, true},    {"a/build", false, false},    {"x.log", false, true},
      {"logs.log", true, true},   {"a/out", false, true},       {"a/out", true, true},
      {"docs/x.md", false, true}, {"other/x.md", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(g.match(c.rel, c.dir), c.excluded) << c.rel;
}

TEST(FilesSource, SizeAndBinaryLimits) {
  TempDir t;
  put(t / "exact.txt", std::string(1048576, 'a'));
  put(t / "over.txt", std::string(1048577, 'a'));
  put(t / "empty.txt", "");
  std::string nul8191(9000, 'a'), nul8192(9000, 'a');
  nul8191[8191] = '\0';
  nul8192[8192] = '\0';
  put(t / "nul8191.txt", nul8191);
  put(t / "nul8192.txt", nul8192);
  EXPECT_EQ(refsOf(filesOf(t.path())), (std::set<std::string>{"exact.txt", "nul8192.txt"}));
}

TEST(FilesSource, NeverFollowsALinkOut) {
  TempDir outside, t;
  put(outside / "id_key", "PRIVATE KEY");
  put(outside / "notes/plan.txt", "outside plan");
  put(t / "repo/readme.txt", "inside");
  ASSERT_TRUE(base::fs::symlink(outside / "id_key", t / "repo/deploy.txt"));
  ASSERT_TRUE(base::fs::symlink(outside / "notes", t / "repo/notes"));
  auto got = filesOf(t.path());
  EXPECT_EQ(refsOf(got), (std::set<std::string>{"repo/readme.txt"}));
  for (const auto& d : got.changed) EXPECT_EQ(d.Text.find("PRIVATE"), std::string::npos);
}

TEST(FilesSource, RootMayBeALinkAndMissingRootsGiveNothing) {
  TempDir real, t;
  put(real / "a.txt", "a");
  ASSERT_TRUE(base::fs::symlink(real.path(), t / "ws"));
  auto src = NewFilesFn([&] { return std::vector<std::string>{t / "missing", t / "ws"}; });
  auto got = src->Docs(base::Context::background(), {});
  ASSERT_TRUE(got);
  EXPECT_EQ(refsOf(*got), (std::set<std::string>{"a.txt"}));
}

TEST(FilesSource, UnchangedDocumentsComeBackByIDOnly) {
  TempDir t;
  put(t / "same.txt", "same");
  put(t / "new.txt", "new");
  std::map<std::string, std::string> known = {{"files:" + t.path() + "/same.txt", Hash("same")},
                                              {"files:" + t.path() + "/new.txt", Hash("old")}};
  auto got = filesOf(t.path(), known);
  EXPECT_EQ(got.unchanged, std::vector<std::string>{t.path() + "/same.txt"});
  EXPECT_EQ(refsOf(got), std::set<std::string>{"new.txt"});
}

TEST(FilesSource, EndedContextStopsTheWalk) {
  TempDir t;
  put(t / "a.txt", "a");
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  auto got = NewFilesFn([&] { return std::vector<std::string>{t.path()}; })->Docs(ctx, {});
  EXPECT_FALSE(got);
}

TEST(DocsSource, MarkdownOnlyAnyCaseHiddenTooNoLinks) {
  TempDir outside, t;
  put(outside / "secret.md", "outside");
  put(t / "README.MD", "# Read me");
  put(t / "notes.markdown", "not markdown by extension");
  put(t / ".notes/idea.md", "hidden folder");
  put(t / ".dot.md", "hidden name");
  put(t / ".git/x.md", "git");
  ASSERT_TRUE(base::fs::symlink(outside / "secret.md", t / "linked.md"));
  ASSERT_TRUE(base::fs::symlink(outside.path(), t / "linked"));
  auto got =
      NewDocs(t.path())->Docs(base::Context::background(), {{"docs:README.MD", Hash("# Read me")}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->unchanged, std::vector<std::string>{"README.MD"});
  EXPECT_EQ(refsOf(*got), (std::set<std::string>{".dot.md", ".notes/idea.md"}));
  for (const auto& d : got->changed) {
    EXPECT_EQ(d.Source, "docs");
    EXPECT_EQ(d.ID, d.Ref);
  }
  auto missing = NewDocs(t / "nope")->Docs(base::Context::background(), {});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->changed.empty() && missing->unchanged.empty());
}

TEST(MemorySource, SummaryCoversBlankSkippedTitlesCutOnCharacters) {
  testsupport::ScopedTZ tz("UTC");
  TempDir t;
  auto store = memory::OpenFile(t / "memory.jsonl");
  ASSERT_TRUE(store);
  auto add = [&](std::string kind, std::string text, std::vector<std::string> covers = {}) {
    memory::Entry e;
    e.Kind = std::move(kind);
    e.Text = std::move(text);
    e.ID = memory::IDFor(e.Kind, e.Text);
    e.At = 1700000000;  // 2023-11-14 UTC
    e.Covers = std::move(covers);
    auto stored = (*store)->Append(e);
    EXPECT_TRUE(stored);
    return stored ? stored->ID : "";
  };
  std::string a = add("episode", "asked: one");
  std::string b = add("episode", "asked: two");
  add("summary", "both questions", {a, b});
  add("fact", "   ");
  std::string latin(61, 'x');
  add("fact", latin);
  // 30 two-byte letters and one more byte: the 60-byte cut falls after a whole letter.
  std::string cyr;
  for (int i = 0; i < 30; ++i) cyr += "ж";
  cyr = "a" + cyr;
  add("fact", cyr);

  auto got = NewMemory(*store)->Docs(base::Context::background(), {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->changed.size(), 3u);
  EXPECT_EQ(got->changed[0].Text, "[summary] both questions");
  EXPECT_EQ(got->changed[0].Ref, "memory:" + got->changed[0].ID);
  EXPECT_EQ(got->changed[1].Title, "2023-11-14 · " + std::string(60, 'x') + "…");
  std::string head = "a";
  for (int i = 0; i < 29; ++i) head += "ж";
  EXPECT_EQ(got->changed[2].Title, "2023-11-14 · " + head + "…");
}

TEST(MediaSource, RecordsAsText) {
  TempDir t;
  media::Index rec;
  rec.id = "m1";
  rec.meta.path = "/videos/demo.mp4";
  rec.meta.durationNs = 62'000'000'000;
  rec.meta.modTime = 1700000000;
  media::Segment seg;
  seg.toNs = 1'000'000'000;
  seg.text = "hello map";
  seg.from = std::string(media::kProven);
  rec.transcript.push_back(seg);
  media::Indexer ix;
  ix.Dir = t.path();
  ASSERT_TRUE(ix.Save(rec));
  auto got = NewMedia({t / "none", t.path()})->Docs(base::Context::background(), {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->changed.size(), 1u);
  const Doc& d = got->changed[0];
  EXPECT_EQ(d.ID, "m1");
  EXPECT_EQ(d.Title, "demo.mp4 · 1:02");
  EXPECT_EQ(d.Ref, "/videos/demo.mp4");
  EXPECT_EQ(d.At, 1700000000);
  EXPECT_NE(d.Text.find("hello map"), std::string::npos);
  EXPECT_EQ(d.Text, base::trim(d.Text));
}

TEST(SecretNames, Patterns) {
  for (const char* s : {".env", ".ENV.production", "a.key", "x.P12", "c.pfx", "id_ed25519",
                        "store.keystore", ".npmrc", ".netrc", "Credentials"}) {
    EXPECT_TRUE(isSecret(s)) << s;
  }
  for (const char* s : {"env.txt", "keys.md", "my_credentials_notes.txt", "rsa.txt"}) {
    EXPECT_FALSE(isSecret(s)) << s;
  }
}

class CloudSource : public ::testing::Test {
 protected:
  testsupport::ControlService control;
};

TEST_F(CloudSource, ItemsWithAndWithoutKind) {
  control.setRecallSource(base::json::parse(R"([
    {"id":"n1","kind":"note","title":"Plan","text":"ship it","at":17,"extra":true},
    {"id":"n2","title":"Bare","text":"just text","at":18}])")
                              .value());
  auto src = NewCloud(control.url() + "/", "tok");
  auto got = src->Docs(base::Context::background(), {{"cloud:n2", Hash("just text")}});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->changed.size(), 1u);
  EXPECT_EQ(got->changed[0].Text, "Plan (note)\nship it");
  EXPECT_EQ(got->changed[0].Ref, "n1");
  EXPECT_EQ(got->changed[0].At, 17);
  EXPECT_EQ(got->unchanged, std::vector<std::string>{"n2"});
  auto calls = control.callsTo("/api/ctx/recall-source");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].headers.get("Authorization"), "Bearer tok");
}

TEST_F(CloudSource, FailuresAndNoRequestWithoutSettings) {
  control.answerNext("GET", "/api/ctx/recall-source", {404, "{}"});
  auto got = NewCloud(control.url(), "tok")->Docs(base::Context::background(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cloud answered 404");

  control.answerNext("GET", "/api/ctx/recall-source", {200, "not json"});
  got = NewCloud(control.url(), "tok")->Docs(base::Context::background(), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("cloud payload: ")) << got.error().message();

  size_t before = control.calls().size();
  for (auto [url, token] : {std::pair{control.url(), ""}, std::pair{std::string(), "tok"}}) {
    auto none = NewCloud(url, token)->Docs(base::Context::background(), {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->changed.empty());
  }
  EXPECT_EQ(control.calls().size(), before);
}

TEST(CloudToken, GoesOnlyOverHttpsOrToThisMachine) {
  auto got = NewCloud("http://example.invalid", "tok")->Docs(base::Context::background(), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("cloud request: ")) << got.error().message();
}

}  // namespace
}  // namespace runner::recall::sources
