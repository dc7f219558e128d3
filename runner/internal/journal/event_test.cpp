#include "runner/internal/journal/event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner::journal {
namespace {

Anchor anchor(std::string kind, std::string path = "") {
  Anchor a;
  a.kind = std::move(kind);
  a.path = std::move(path);
  return a;
}

Event note() {
  Event e;
  e.id = "n1";
  e.at = "2026-03-01T10:00:00Z";
  e.source = "web";
  e.kind = "note";
  e.title = "Fix login";
  return e;
}

Event decision() {
  Event e = note();
  e.kind = "decision";
  e.decision = DecisionBody{};
  e.decision->why = "faster";
  e.decision->alternatives = "a queue";
  e.anchors = {anchor("file", "src/a.cpp")};
  return e;
}

Event park() {
  Event e = note();
  e.kind = "park";
  e.park = ParkBody{};
  e.park->next = "pick up the tests";
  return e;
}

TEST(JournalEventTest, LawsGiveTheFirstFailureWithItsWholeMessage) {
  struct Case {
    std::string name;
    Event event;
    std::string message;  // empty: accepted
  };
  auto with = [](Event e, auto&& change) {
    change(e);
    return e;
  };
  std::vector<Case> cases = {
      {"plain note", note(), ""},
      {"blank id", with(note(), [](Event& e) { e.id = "  "; }),
       "id is required: invalid journal event"},
      {"id before source",
       with(note(),
            [](Event& e) {
              e.id = "";
              e.source = "";
            }),
       "id is required: invalid journal event"},
      {"blank source", with(note(), [](Event& e) { e.source = "\t"; }),
       "source is required: invalid journal event"},
      {"blank kind", with(note(), [](Event& e) { e.kind = ""; }),
       "kind is required: invalid journal event"},
      {"blank title", with(note(), [](Event& e) { e.title = " "; }),
       "title is required: invalid journal event"},
      {"blank for T", with(note(), [](Event& e) { e.at = "2026-03-01 10:00:00Z"; }),
       "at must be RFC3339: invalid journal event"},
      {"fraction and offset",
       with(note(), [](Event& e) { e.at = "2026-03-01T10:00:00.125+02:00"; }), ""},
      {"status off a note",
       with(note(),
            [](Event& e) {
              e.kind = "run";
              e.status = "done";
            }),
       "status belongs to notes only: invalid journal event"},
      {"status in capitals", with(note(), [](Event& e) { e.status = "Done"; }),
       "unknown status: invalid journal event"},
      {"note with a decision body", with(note(), [](Event& e) { e.decision = DecisionBody{}; }),
       ""},
      {"decision", decision(), ""},
      {"decision without body", with(decision(), [](Event& e) { e.decision.reset(); }),
       "decision body is required: invalid journal event"},
      {"decision without why", with(decision(), [](Event& e) { e.decision->why = " "; }),
       "decision.why is required: invalid journal event"},
      {"decision without alternatives",
       with(decision(), [](Event& e) { e.decision->alternatives = ""; }),
       "decision.alternatives is required — a decision without a rejected option is a diff "
       "retold: invalid journal event"},
      {"decision on a blank path",
       with(decision(), [](Event& e) { e.anchors = {anchor("file", "   ")}; }),
       "decision needs at least one file anchor — it must explain something: invalid journal "
       "event"},
      {"decision on a File anchor",
       with(decision(), [](Event& e) { e.anchors = {anchor("File", "a.cpp")}; }),
       "decision needs at least one file anchor — it must explain something: invalid journal "
       "event"},
      {"park", park(), ""},
      {"park without body", with(park(), [](Event& e) { e.park.reset(); }),
       "park body is required: invalid journal event"},
      {"park with only a head",
       with(park(),
            [](Event& e) {
              e.park = ParkBody{};
              e.park->head = "abc";
            }),
       "park needs something to come back to — a note, a commit, a changed file, an open file or "
       "a shell: invalid journal event"},
      {"park resumed at no time", with(park(), [](Event& e) { e.park->resumedAt = "yesterday"; }),
       "park.resumedAt must be RFC3339: invalid journal event"},
  };
  for (const auto& c : cases) {
    auto got = c.event.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
    EXPECT_TRUE(got.error().is(ErrInvalidEvent)) << c.name;
  }
}

TEST(JournalEventTest, FilePathsKeepOrderDuplicatesAndUntrimmedPaths) {
  std::vector<Anchor> anchors = {anchor("file", " a.cpp"), anchor("url", "b"), anchor("file", ""),
                                 anchor("file", " a.cpp"), anchor("File", "c")};
  EXPECT_EQ(FilePaths(anchors), (std::vector<std::string>{" a.cpp", " a.cpp"}));
}

TEST(JournalEventTest, LineBytesEscapeMarkupSeparatorsAndBadBytes) {
  Event e = note();
  e.title = std::string("a<b\xE2\x80\xA8") + "c\xff";
  EXPECT_EQ(encodeLine(e), R"({"id":"n1","at":"2026-03-01T10:00:00Z","source":"web","kind":"note",)"
                           R"("title":"a\u003cb\u2028c\ufffd"})");
}

TEST(JournalEventTest, MembersComeInLineOrderWithTheAlwaysWrittenOnes) {
  Event e = decision();
  e.project = "shop";
  e.body = "why";
  e.ref = Ref{};
  e.ref->path = "t.jsonl";
  e.ref->offset = 7;
  e.decision->why = "";
  e.anchors = {anchor("url")};
  EXPECT_EQ(
      encodeLine(e),
      R"({"id":"n1","at":"2026-03-01T10:00:00Z","source":"web","kind":"decision",)"
      R"("project":"shop","anchors":[{"kind":"url"}],"title":"Fix login","body":"why",)"
      R"("ref":{"path":"t.jsonl","offset":7},"decision":{"why":"","alternatives":"a queue"}})");
}

TEST(JournalEventTest, ReadingMatchesNamesWithoutCaseAndRoundTrips) {
  auto e = parseLine(
      R"({"ID":"x","At":"2026-03-01T10:00:00Z","SOURCE":"s","kind":"park","Title":"t","extra":1,)"
      R"("PARK":{"Next":"n","shells":[{"CMD":"make"}]},"anchors":[{"Kind":"file","PATH":"p"}]})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->id, "x");
  ASSERT_TRUE(e->park);
  EXPECT_EQ(e->park->next, "n");
  ASSERT_EQ(e->park->shells.size(), 1u);
  EXPECT_EQ(e->park->shells[0].cmd, "make");
  EXPECT_EQ(FilePaths(e->anchors), std::vector<std::string>{"p"});
  auto again = parseLine(encodeLine(*e));
  ASSERT_TRUE(again);
  EXPECT_EQ(encodeLine(*again), encodeLine(*e));
}

TEST(JournalEventTest, NamesFoldAsSimpleCaseFoldingFoldsThem) {
  struct Case {
    std::string line;
    std::string source, kind, anchorKind;
    std::string strictError;  // empty: strict decoding reads it too
  };
  const Case cases[] = {
      {"{\"\u017Fource\":\"s\"}", "s", "", "", ""},
      {"{\"\u017FOURCE\":\"s\"}", "s", "", "", ""},
      {"{\"\u212Aind\":\"note\"}", "", "note", "", ""},
      {"{\"\u212AIND\":\"note\"}", "", "note", "", ""},
      {"{\"anchors\":[{\"\u212Aind\":\"file\"}]}", "", "", "file", ""},
      {"{\"source\":\"a\",\"\u017Fource\":\"b\"}", "b", "", "", ""},  // a later member wins
      {"{\"\u017Fource\":\"b\",\"source\":\"a\"}", "a", "", "", ""},
      {"{\"\u017F\":\"s\"}", "", "", "", "json: unknown field \"\u017F\""},
      {"{\"k\u0131nd\":\"note\"}", "", "", "", "json: unknown field \"k\u0131nd\""},
      {"{\"\u0130d\":\"x\"}", "", "", "", "json: unknown field \"\u0130d\""},
      {"{\"ssource\":\"s\"}", "", "", "", "json: unknown field \"ssource\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = parseLine(c.line);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->source, c.source);
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->anchors.empty() ? "" : e->anchors[0].kind, c.anchorKind);
    auto v = base::json::parse(c.line);
    ASSERT_TRUE(v);
    auto strict = decodeEvent(*v, true);
    EXPECT_EQ(strict ? "" : strict.error().message(), c.strictError);
  }
}

TEST(JournalEventTest, StrictDecodingRefusesUnknownMembersAtAnyDepth) {
  auto top = base::json::parse(R"({"id":"x","colour":"red"})");
  auto deep = base::json::parse(R"({"id":"x","decision":{"why":"w","how":"h"}})");
  auto shell = base::json::parse(R"({"park":{"shells":[{"cmd":"a","pid":1}]}})");
  ASSERT_TRUE(top && deep && shell);
  EXPECT_TRUE(decodeEvent(*top, false));
  auto a = decodeEvent(*top, true);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), R"(json: unknown field "colour")");
  auto b = decodeEvent(*deep, true);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), R"(json: unknown field "decision.how")");
  auto c = decodeEvent(*shell, true);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), R"(json: unknown field "park.shells.pid")");
}

TEST(JournalEventTest, ShapesThatAreNoEventDoNotDecode) {
  for (const char* text : {"[1]", R"({"id":5})", R"({"anchors":{}})", R"({"ref":"x"})", "nope"}) {
    EXPECT_FALSE(parseLine(text)) << text;
  }
}

// The skim may give up on any line, but when it answers it answers as parseLine does.
void expectSkimAgrees(std::string_view line) {
  Skimmed s;
  if (!skimLine(line, s)) return;
  auto e = parseLine(line);
  ASSERT_TRUE(e) << "skimmed a line the reader refuses: " << line;
  EXPECT_EQ(s.id, e->id) << line;
  EXPECT_EQ(s.project, e->project) << line;
  EXPECT_EQ(s.projectPath, e->projectPath) << line;
  EXPECT_EQ(s.source, e->source) << line;
  EXPECT_EQ(s.kind, e->kind) << line;
  EXPECT_EQ(s.status, e->status) << line;
}

// Events with every member the line form has, as the journal writes them.
std::vector<Event> fullEvents() {
  Event a = decision();
  a.project = "shop";
  a.projectPath = "/home/m\xC3\xBC/shop";
  a.branch = "main";
  a.anchors.push_back(anchor("dom"));
  a.anchors.back().line = -42;
  a.anchors.back().selector = "#go";
  a.anchors.back().url = "http://x/?a=1&b=<2>";
  a.anchors.back().nodeId = "n";
  a.anchors.back().ref = "r";
  a.anchors.back().text = "line\nbreak \"quoted\" back\\slash \xE2\x80\xA8";
  a.title = "T\xC3\xA9st <b> & \xF0\x9F\x98\x80";
  a.body = std::string("tab\there, bell\x07, bad \xff byte");
  a.ref = Ref{"t.jsonl", 9007199254740993, "run-1"};
  a.decision->risks = "r";
  a.decision->role = "ro";
  a.decision->task = "ta";
  a.decision->commit = "abc";
  Event b = park();
  b.park->head = "abc";
  b.park->commits = {"c1", "c2"};
  b.park->dirty = {"a.cpp"};
  b.park->open = {"b.cpp", ""};
  b.park->shells = {ParkShell{"make", "build", "make -k"}, ParkShell{}};
  b.park->resumedAt = "2026-03-01T11:00:00Z";
  Event c = note();
  c.status = "doing";
  Event d = note();
  d.anchors = {anchor("file", "src/a.cpp")};
  d.anchors[0].line = 12;
  return {a, b, c, d};
}

TEST(JournalSkimTest, ReadsWhatTheJournalWritesAsTheReaderDoes) {
  for (const Event& e : fullEvents()) {
    std::string line = encodeLine(e);
    SCOPED_TRACE(line);
    Skimmed s;
    ASSERT_TRUE(skimLine(line, s));
    EXPECT_EQ(s.id, e.id);
    EXPECT_EQ(s.project, e.project);
    EXPECT_EQ(s.projectPath, e.projectPath);
    EXPECT_EQ(s.kind, e.kind);
    EXPECT_EQ(s.status, e.status);
    expectSkimAgrees(line);
  }
}

TEST(JournalSkimTest, GivesUpOrAgreesOnLinesOfOtherWriters) {
  struct Case {
    std::string line;
    bool skims;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"(  { "id" : "a" , "kind":"note" }  )", true},
      {"{\"id\":\"a\"}\r", true},
      {R"({"id":"a","title":"x"} {})", false},
      {R"({"id":"a","title":"x")", false},
      {R"({"id":"a",})", false},
      {R"({"id":"a""title":"x"})", false},
      {R"({"ID":"a"})", false},                      // another spelling: only the reader matches it
      {R"({"id":"a","id":"b"})", false},             // twice: the reader keeps the last
      {R"({"id":"a","extra":{"x":[1,2]}})", false},  // unknown: the reader drops it
      {R"({"id":null})", false},
      {R"({"id":"a\u0062"})", false},   // an escaped member handed out
      {"{\"id\":\"a\xff\"}", false},    // bad UTF-8 in a member handed out
      {"{\"title\":\"a\xff\"}", true},  // elsewhere it reads as U+FFFD
      {R"({"title":"a\q"})", false},
      {R"({"title":"a\u12"})", false},
      {"{\"title\":\"a\tb\"}", false},  // a raw control byte
      {R"({"title":5})", false},
      {R"({"anchors":{}})", false},
      {R"({"anchors":["file"]})", false},
      {R"({"anchors":[{"kind":"file","line":7}]})", true},
      {R"({"anchors":[{"line":7.5}]})", false},
      {R"({"anchors":[{"line":7.0}]})", false},  // integral, but only the reader says so
      {R"({"anchors":[{"line":1e3}]})", false},
      {R"({"anchors":[{"line":-0}]})", true},
      {R"({"anchors":[{"line":012}]})", false},
      {R"({"anchors":[{"line":-}]})", false},
      {R"({"anchors":[{"line":123456789012345678}]})", true},
      {R"({"anchors":[{"line":9223372036854775807}]})", false},  // long: only the reader says
      {R"({"anchors":[{"line":99999999999999999999}]})", false},
      {R"({"ref":{"offset":"7"}})", false},
      {R"({"park":{"commits":["a",1]}})", false},
      {R"({"park":{"shells":[{"cmd":"a"},[]]}})", false},
      {R"({"decision":{"why":["w"]}})", false},
      {R"([{"id":"a"}])", false},
      {R"("id")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Skimmed s;
    EXPECT_EQ(skimLine(c.line, s), c.skims);
    expectSkimAgrees(c.line);
  }
}

TEST(JournalSkimTest, TellsEveryLengthOfMemberWithAByteAboveAsciiAnywhere) {
  // The members handed out are checked as they are scanned, sixteen bytes at a time and then
  // byte by byte at the line's end: a byte of UTF-8 (good or bad) at each place of each length,
  // on both sides of a step, with the member first (scanned in steps) and last (its end byte by
  // byte).
  for (size_t n = 1; n <= 20; ++n) {
    for (size_t i = 0; i < n; ++i) {
      for (std::string_view odd : {std::string_view("\xC3\xA9"), std::string_view("\xff")}) {
        std::string id(n, 'x');
        id.replace(i, 1, odd);
        for (const std::string& line : {R"({"id":")" + id + R"(","kind":"note"})",
                                        R"({"kind":"note","status":")" + id + R"("})"}) {
          SCOPED_TRACE(line);
          Skimmed s;
          EXPECT_EQ(skimLine(line, s), odd.size() == 2);
          expectSkimAgrees(line);
        }
      }
    }
    std::string plain = R"({"id":")" + std::string(n, 'x') + R"("})";
    Skimmed s;
    EXPECT_TRUE(skimLine(plain, s)) << plain;
    EXPECT_EQ(s.id, std::string(n, 'x'));
  }
}

TEST(JournalSkimTest, AgreesOnEveryCutAndEveryByteChanged) {
  // Each line written, cut at every byte and with every byte replaced by one that matters to
  // JSON: wherever the skim answers, the reader agrees.
  const std::string_view swaps = "\"\\{}[],: 0-9.etnx\x01\x7f\x80\xff";
  for (const Event& e : fullEvents()) {
    std::string line = encodeLine(e);
    for (size_t i = 0; i <= line.size(); ++i) {
      expectSkimAgrees(std::string_view(line).substr(0, i));
      if (i == line.size()) break;
      for (char c : swaps) {
        std::string changed = line;
        changed[i] = c;
        expectSkimAgrees(changed);
      }
      std::string dropped = line;
      dropped.erase(i, 1);
      expectSkimAgrees(dropped);
    }
  }
}

}  // namespace
}  // namespace runner::journal
