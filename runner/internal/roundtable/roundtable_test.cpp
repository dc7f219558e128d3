#include "runner/internal/roundtable/roundtable.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace runner::roundtable {
namespace {

// A seat that answers from a script and keeps every prompt it was given.
struct Fake {
  std::deque<base::Result<std::string>> answers;
  std::vector<std::string> prompts;
  std::function<void(const base::Context&)> onAsk;

  Ask asker() {
    return [this](const base::Context& ctx, const std::string& prompt) {
      prompts.push_back(prompt);
      if (onAsk) onAsk(ctx);
      if (answers.empty()) return base::Result<std::string>("NOTHING NEW");
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
  }
};

base::Result<std::string> failure(std::string text) {
  return base::fail(base::Error(std::move(text)));
}

struct Room {
  std::vector<std::pair<std::string, std::string>> posts;
  std::string failOn;  // a text whose post fails

  PostFunc fn() {
    return [this](const std::string& from, const std::string& text) -> base::Status {
      if (!failOn.empty() && text == failOn) return base::fail(base::Error("disk full"));
      posts.emplace_back(from, text);
      return {};
    };
  }
};

Request request(std::vector<std::pair<std::string, Fake*>> seats, int rounds = 2) {
  Request r;
  r.Question = "  Which queue?  ";
  r.Rounds = rounds;
  for (auto& [name, fake] : seats) r.Seats.push_back(Seat{name, "", fake->asker()});
  return r;
}

const char* const kSummary =
    "DECISION: use the bounded queue\nREJECTED: unbounded queue — grows\n- locks — slow\n";

TEST(RoundTable, RefusesBeforeAnythingIsPosted) {
  Fake a;
  Room room;
  Request r = request({{"a", &a}});
  auto m = roundtable::Run(base::Context(), room.fn(), r);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "a round table needs at least two participants");
  Fake b;
  r = request({{"a", &a}, {"b", &b}});
  r.Question = " \n ";
  m = roundtable::Run(base::Context(), room.fn(), r);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "a round table needs a question");
  room.failOn = "  Which queue?  ";
  m = roundtable::Run(base::Context(), room.fn(), request({{"a", &a}, {"b", &b}}));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "disk full");
  EXPECT_TRUE(room.posts.empty());
  EXPECT_TRUE(a.prompts.empty());
}

TEST(RoundTable, EveryonePassingEndsTheTableWithoutASummary) {
  Fake a, b;
  a.answers = {"NOTHING NEW."};
  b.answers = {"  nothing new, sorry  "};
  Room room;
  auto m = roundtable::Run(base::Context(), room.fn(), request({{"a", &a}, {"b", &b}}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Ended, "nobody had anything to add");
  EXPECT_EQ(m->LastRound, 1);
  EXPECT_EQ(m->Turns, 2);
  ASSERT_EQ(room.posts.size(), 1u);
  EXPECT_EQ(room.posts[0], (std::pair<std::string, std::string>{"human", "  Which queue?  "}));
  EXPECT_EQ(a.prompts.size(), 1u);  // no summary was asked
}

TEST(RoundTable, AFailedSeatLeavesAndTheSurvivorSumsUp) {
  Fake a, b;
  a.answers = {failure("claude-chat said nothing")};
  b.answers = {"bounded", kSummary};
  Room room;
  Request r = request({{"a", &a}, {"b", &b}});
  r.Summarist = "a";
  auto m = roundtable::Run(base::Context(), room.fn(), r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Ended, "a participant failed");
  EXPECT_EQ(m->Turns, 1);
  EXPECT_EQ(m->Resolution, "use the bounded queue");
  EXPECT_EQ(m->Rejected, (std::vector<std::string>{"unbounded queue — grows", "locks — slow"}));
  EXPECT_EQ(m->FullText, base::trim(kSummary));
  std::vector<std::pair<std::string, std::string>> want = {
      {"human", "  Which queue?  "},
      {"a", "failed: claude-chat said nothing"},
      {"b", "bounded"},
      {"roundtable", base::trim(kSummary)},
  };
  EXPECT_EQ(room.posts, want);
  ASSERT_EQ(b.prompts.size(), 2u);
  EXPECT_EQ(b.prompts[0].find("Said since your last turn:\n[a] failed: claude-chat said nothing\n"),
            b.prompts[0].find("Said since"));
  EXPECT_EQ(b.prompts[1], BuildSummary("Which queue?", {{"a", "failed: claude-chat said nothing"},
                                                        {"b", "bounded"}}));
}

TEST(RoundTable, EachSeatSeesWhatWasSaidSinceItsLastTurn) {
  Fake a, b, c;
  a.answers = {"a1", "NOTHING NEW", kSummary};
  b.answers = {"b1", " b2 "};
  c.answers = {"NOTHING NEW", "c2"};
  Room room;
  Request r = request({{"a", &a}, {"b", &b}, {"c", &c}});
  auto m = roundtable::Run(base::Context(), room.fn(), r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Ended, "rounds ran out");
  EXPECT_EQ(m->LastRound, 2);
  EXPECT_EQ(m->Turns, 6);

  EXPECT_EQ(a.prompts[0],
            "You are \"a\" at a round table with other AI assistants.\n"
            "Your angle this time: propose a concrete option.\n"
            "\n"
            "The question on the table:\n"
            "Which queue?\n"
            "\n"
            "Nobody has spoken yet. You go first.\n"
            "\n"
            "This is round 1 of at most 2.\n"
            "Rules of this table:\n"
            "- Answer in at most 120 words, with no preamble and no summary of what others "
            "said.\n"
            "- Disagree when you disagree and say exactly what is wrong: agreeing to be polite "
            "wastes the table.\n"
            "- Do not repeat a point already on the table; add to it, refute it or sharpen it.\n"
            "- If you have genuinely nothing to add, answer exactly \"NOTHING NEW\" and nothing "
            "else.\n");
  EXPECT_EQ(b.prompts[0], Build("b", defaultLenses[1], "Which queue?", {{"a", "a1"}}, 1, 2));
  EXPECT_EQ(c.prompts[0],
            Build("c", defaultLenses[2], "Which queue?", {{"a", "a1"}, {"b", "b1"}}, 1, 2));
  // Round 2: a sees what came after its own answer; c passed, so it saw everything.
  EXPECT_EQ(a.prompts[1], Build("a", defaultLenses[0], "Which queue?", {{"b", "b1"}}, 2, 2));
  EXPECT_EQ(b.prompts[1], Build("b", defaultLenses[1], "Which queue?", {}, 2, 2));
  EXPECT_EQ(c.prompts[1], Build("c", defaultLenses[2], "Which queue?", {{"b", " b2 "}}, 2, 2));
  EXPECT_NE(c.prompts[1].find("[b] b2\n"), std::string::npos);
  // Answers are posted unchanged; the summary comes from the first seat.
  EXPECT_EQ(room.posts[3], (std::pair<std::string, std::string>{"b", " b2 "}));
  EXPECT_EQ(a.prompts[2],
            BuildSummary("Which queue?", {{"a", "a1"}, {"b", "b1"}, {"b", " b2 "}, {"c", "c2"}}));
}

TEST(RoundTable, ASummaristThatLeftIsReplaced) {
  Fake a, b, c;
  a.answers = {"a1", failure("gone")};
  b.answers = {"b1", "b2", "done"};
  c.answers = {"c1", "c2"};
  Room room;
  Request r = request({{"a", &a}, {"b", &b}, {"c", &c}});
  r.Summarist = " a ";
  auto m = roundtable::Run(base::Context(), room.fn(), r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Ended, "rounds ran out");
  EXPECT_EQ(a.prompts.size(), 2u);
  ASSERT_EQ(b.prompts.size(), 3u);
  EXPECT_TRUE(b.prompts[2].starts_with("The round table is over."));
  EXPECT_EQ(m->Resolution, "done");  // no decision line: the whole summary
  EXPECT_TRUE(m->Rejected.empty());

  // A named summarist still at the table is asked.
  Fake x, y;
  x.answers = {"x1"};
  y.answers = {"y1", "NOTHING NEW"};
  Room quiet;
  Request q = request({{"x", &x}, {"y", &y}}, 1);
  q.Summarist = "y";
  ASSERT_TRUE(roundtable::Run(base::Context(), quiet.fn(), q));
  EXPECT_EQ(x.prompts.size(), 1u);
  ASSERT_EQ(y.prompts.size(), 2u);
  EXPECT_EQ(quiet.posts.back(),
            (std::pair<std::string, std::string>{
                "roundtable", "the table ended without an outcome: nobody summed it up"}));
}

TEST(RoundTable, AStoppedTableStillAsksForItsSummary) {
  auto [ctx, cancel] = base::withCancel(base::Context());
  Fake a, b;
  a.answers = {"a1", kSummary};
  // The table's limit strikes while a speaks.
  a.onAsk = [&, cancel = cancel](const base::Context& asked) {
    if (a.prompts.size() == 1) {
      cancel();
    } else {
      EXPECT_FALSE(asked.done()) << "the summary runs under its own limit";
      EXPECT_TRUE(asked.deadline());
    }
  };
  Room room;
  auto m = roundtable::Run(ctx, room.fn(), request({{"a", &a}, {"b", &b}}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Ended, "stopped by the human");
  EXPECT_EQ(m->LastRound, 1);
  EXPECT_TRUE(b.prompts.empty());
  EXPECT_EQ(m->Resolution, "use the bounded queue");
  EXPECT_EQ(room.posts.back().first, "roundtable");

  // A summary that fails is reported, never raised.
  Fake c, d;
  c.answers = {"c1", failure("timed out")};
  Room other;
  auto m2 = roundtable::Run(base::Context(), other.fn(), request({{"c", &c}, {"d", &d}}, 1));
  ASSERT_TRUE(m2);
  EXPECT_EQ(other.posts.back(),
            (std::pair<std::string, std::string>{"roundtable", "no outcome: timed out"}));
}

TEST(RoundTable, AnAnswerThatCannotBePostedEndsTheTable) {
  Fake a, b;
  a.answers = {"a1"};
  Room room;
  room.failOn = "a1";
  auto m = roundtable::Run(base::Context(), room.fn(), request({{"a", &a}, {"b", &b}}));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "disk full");
  EXPECT_TRUE(b.prompts.empty());
  EXPECT_EQ(a.prompts.size(), 1u);
}

TEST(RoundTable, RoundsBelowOneMeanThree) {
  Fake a, b;
  a.answers = {"a1", "a2", "a3"};
  b.answers = {"b1", "b2", "b3"};
  Room room;
  auto m = roundtable::Run(base::Context(), room.fn(), request({{"a", &a}, {"b", &b}}, 0));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->LastRound, 3);
  EXPECT_EQ(m->Ended, "rounds ran out");
  EXPECT_TRUE(a.prompts[2].find("This is round 3 of at most 3.") != std::string::npos);
}

TEST(RoundTable, ParseOutcomeReadsDecisionAndRejected) {
  struct Case {
    const char* text;
    const char* decision;
    std::vector<std::string> rejected;
  } cases[] = {
      {"DECISION: go\nREJECTED: a\n- b\n\n- c\n", "go", {"a", "b", "c"}},
      {"DECISION: go\nREJECTED: a\n- b\nsomething else\n- c\n", "go", {"a", "b"}},
      {"  decision:   lower case  \nrejected:\n  -  x  \n-\n", "lower case", {"x"}},
      {"no shape at all\n- a\n", "no shape at all\n- a", {}},
      {"DECISION: first\nDECISION: second\n", "second", {}},
      {"REJECTED: a\nDECISION: d\n- not an option\n", "d", {"a"}},
  };
  for (const auto& c : cases) {
    Outcome o = ParseOutcome(c.text);
    EXPECT_EQ(o.Summary, base::trim(c.text));
    EXPECT_EQ(o.Decision, c.decision) << c.text;
    EXPECT_EQ(o.Rejected, c.rejected) << c.text;
  }
}

TEST(RoundTable, LensesSilenceAndDescriptions) {
  EXPECT_EQ(Lens(0, ""), "propose a concrete option");
  EXPECT_EQ(Lens(3, "  "), "propose a concrete option");
  EXPECT_EQ(Lens(4, ""), "find what breaks in what was proposed");
  EXPECT_EQ(Lens(1, "  cost  "), "cost");
  std::vector<Seat> seats = {{"claude-chat", "", nullptr}, {"mine", "cost", nullptr}};
  EXPECT_EQ(Describe(seats),
            (std::vector<std::string>{"claude-chat: propose a concrete option", "mine: cost"}));
  for (const char* pass : {"", "  \n", "NOTHING NEW", "nothing new.", " Nothing New at all"}) {
    EXPECT_TRUE(Silent(pass)) << pass;
  }
  for (const char* talk : {"NOTHING", "there is nothing new", "NOTHINGNEW"}) {
    EXPECT_FALSE(Silent(talk)) << talk;
  }
  EXPECT_EQ(BuildSummary(" q ", {{"a", " x "}}),
            "The round table is over. Write its outcome for someone who did not attend.\n\n"
            "The question was:\nq\n\n"
            "The whole conversation:\n[a] x\n\n"
            "Answer in exactly this shape, nothing else:\n"
            "DECISION: <one paragraph: what to do>\n"
            "REJECTED:\n"
            "- <an option that was considered and dropped> — <why it is worse>\n"
            "- <…> — <…>\n\n"
            "If the table did not converge, say so in DECISION instead of inventing agreement.\n"
            "REJECTED must not be empty: a conversation that rejected nothing decided nothing.\n");
}

}  // namespace
}  // namespace runner::roundtable
