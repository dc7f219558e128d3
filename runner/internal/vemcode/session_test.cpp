#include <gtest/gtest.h>

#include "base/fs.h"
#include "runner/internal/vemcode/internal.h"
#include "tests/support/tempdir.h"

namespace runner::vemcode {
namespace {

namespace json = base::json;

using StepFn =
    std::function<base::Status(size_t call, const base::Context&, const DeltaFn&, Reply&)>;

class FakeModel : public Model {
 public:
  explicit FakeModel(StepFn step) : step_(std::move(step)) {}
  base::Status Stream(const base::Context& ctx, const std::vector<Message>& messages,
                      const std::vector<ToolDef>& tools, const DeltaFn& onDelta,
                      Reply& reply) override {
    seen.push_back(messages);
    toolsSeen = tools;
    return step_(seen.size() - 1, ctx, onDelta, reply);
  }
  std::vector<std::vector<Message>> seen;
  std::vector<ToolDef> toolsSeen;

 private:
  StepFn step_;
};

// A tool that answers its arguments, and calls `onCall` first.
class EchoTool : public Tool {
 public:
  explicit EchoTool(std::string name, std::function<void()> onCall = {})
      : name_(std::move(name)), onCall_(std::move(onCall)) {}
  base::Result<std::string> Call(const base::Context&, const std::string&,
                                 std::string_view args) override {
    ++calls;
    if (onCall_) onCall_();
    return "echo " + std::string(args);
  }
  bool Effect() const override { return false; }
  std::string Name() const override { return name_; }
  ToolDef Schema() const override { return ToolDef{name_, "echoes", json::Value::object()}; }
  int calls = 0;

 private:
  std::string name_;
  std::function<void()> onCall_;
};

class ChangingTool : public EchoTool, public Planner {
 public:
  explicit ChangingTool(base::Result<Action> plan) : EchoTool("change"), plan_(std::move(plan)) {}
  bool Effect() const override { return true; }
  base::Result<Action> Plan(const std::string&, std::string_view, const Palette&) override {
    return plan_;
  }

 private:
  base::Result<Action> plan_;
};

class UnplannedTool : public EchoTool {
 public:
  UnplannedTool() : EchoTool("blind") {}
  bool Effect() const override { return true; }
};

class FakeGate : public Gate {
 public:
  explicit FakeGate(base::Result<bool> answer) : answer_(std::move(answer)) {}
  base::Result<bool> Confirm(const Action& a) override {
    asked.push_back(a);
    return answer_;
  }
  std::vector<Action> asked;

 private:
  base::Result<bool> answer_;
};

class FakeJournal : public Appender {
 public:
  base::Status Append(const journal::Event& e) override {
    events.push_back(e);
    return base::fail(base::Error("journal is full"));  // ignored by the session
  }
  std::vector<journal::Event> events;
};

Reply textReply(std::string text) {
  Reply r;
  r.Text = std::move(text);
  return r;
}

Reply callsReply(std::vector<ToolCall> calls, std::string text = "") {
  Reply r;
  r.Text = std::move(text);
  r.Calls = std::move(calls);
  return r;
}

StepFn replies(std::vector<Reply> rs) {
  return [rs](size_t call, const base::Context&, const DeltaFn& d, Reply& out) -> base::Status {
    out = call < rs.size() ? rs[call] : textReply("done");
    if (!out.Text.empty()) {
      if (auto st = d(Delta{out.Text, "", ""}); !st) return st;
    }
    return {};
  };
}

struct Bench {
  explicit Bench(StepFn step) : model(std::make_shared<FakeModel>(std::move(step))) {
    s.Root = "/repo";
    s.Model = model;
    s.Gate = std::make_shared<FakeGate>(true);
    s.Out = [this](std::string_view t) -> base::Status {
      out += t;
      return {};
    };
  }
  std::shared_ptr<FakeModel> model;
  Session s;
  std::string out;
};

std::vector<std::string> roles(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.role);
  return out;
}

const Part& lastResult(const std::vector<Message>& ms, size_t i = 0) {
  return ms.back().content.at(i);
}

TEST(Turn, BlankTextDoesNothing) {
  Bench b(replies({textReply("hi")}));
  EXPECT_TRUE(b.s.Turn(base::Context::background(), " \n\t "));
  EXPECT_TRUE(b.model->seen.empty());
  EXPECT_TRUE(b.s.Turn(base::Context::background(), "  hello  "));
  ASSERT_EQ(b.model->seen.size(), 1u);
  EXPECT_EQ(roles(b.model->seen[0]), (std::vector<std::string>{"system", "user"}));
  EXPECT_EQ(b.model->seen[0][1].content[0].text, "hello");
  EXPECT_EQ(b.model->seen[0][0].content[0].text, SystemPrompt("/repo"));
  EXPECT_EQ(b.out, "hi\n");
}

TEST(Turn, OneSystemMessageAcrossTurnsAndEmptyRepliesAddNothing) {
  Bench b(replies({textReply("first answer\n"), textReply(""), textReply(" \n"), textReply("x")}));
  auto ctx = base::Context::background();
  ASSERT_TRUE(b.s.Turn(ctx, "one"));
  ASSERT_TRUE(b.s.Turn(ctx, "two"));
  ASSERT_TRUE(b.s.Turn(ctx, "three"));
  ASSERT_TRUE(b.s.Turn(ctx, "four"));
  ASSERT_EQ(b.model->seen.size(), 4u);
  EXPECT_EQ(roles(b.model->seen[1]),
            (std::vector<std::string>{"system", "user", "assistant", "user"}));
  // The empty reply appended nothing; the blank one an assistant message without parts.
  EXPECT_EQ(roles(b.model->seen[2]),
            (std::vector<std::string>{"system", "user", "assistant", "user", "user"}));
  const auto& fourth = b.model->seen[3];
  EXPECT_EQ(roles(fourth), (std::vector<std::string>{"system", "user", "assistant", "user", "user",
                                                     "assistant", "user"}));
  EXPECT_TRUE(fourth[5].content.empty());
  EXPECT_EQ(b.out, "first answer\n \nx\n");
}

TEST(Turn, TwelveRoundsThenTheCeiling) {
  auto tool = std::make_shared<EchoTool>("look");
  size_t n = 0;
  Bench b([&](size_t, const base::Context&, const DeltaFn&, Reply& r) -> base::Status {
    ++n;
    r = callsReply({{"c" + std::to_string(n), "look", R"({"n":1})"}});
    return {};
  });
  b.s.Tools = {tool};
  b.s.Pal.Err = "[E]";
  b.s.Pal.Reset = "[/]";
  ASSERT_TRUE(b.s.Turn(base::Context::background(), "go"));
  EXPECT_EQ(b.model->seen.size(), 13u);
  EXPECT_EQ(tool->calls, 12);
  EXPECT_NE(b.out.find("[E]stopped after 12 rounds of tools — the turn was going in circles and "
                       "rounds cost money. Say what to do next and it continues from here.[/]\n"),
            std::string::npos);
  ASSERT_EQ(b.model->toolsSeen.size(), 1u);
  EXPECT_EQ(b.model->toolsSeen[0].name, "look");

  // The next turn goes on from the refused calls.
  ASSERT_TRUE(b.s.Turn(base::Context::background(), "again"));
  const auto& next = b.model->seen[13];
  const Part& refused = next[next.size() - 2].content.at(0);
  EXPECT_EQ(refused.content, "not run: this turn reached its ceiling of tool rounds and stopped");
  EXPECT_TRUE(refused.isError);
  EXPECT_EQ(refused.id, "c13");
}

TEST(Turn, UnknownToolsAreToldAndTheTurnGoesOn) {
  Bench b(replies({callsReply({{"1", "nope", "{}"}}), textReply("ok")}));
  b.s.Tools = {std::make_shared<EchoTool>("alpha"), std::make_shared<EchoTool>("beta")};
  ASSERT_TRUE(b.s.Turn(base::Context::background(), "x"));
  ASSERT_EQ(b.model->seen.size(), 2u);
  const Part& p = lastResult(b.model->seen[1]);
  EXPECT_EQ(p.content, "there is no tool called \"nope\". The tools are: alpha, beta");
  EXPECT_TRUE(p.isError);
  EXPECT_EQ(p.id, "1");
}

TEST(Turn, CancelDuringTheFirstOfThreeCalls) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto first = std::make_shared<EchoTool>("first", [&] { cancel(); });
  auto other = std::make_shared<EchoTool>("other");
  Bench b(replies(
      {callsReply({{"1", "first", "{}"}, {"2", "other", "{}"}, {"3", "other", "{}"}}, "plan")}));
  b.s.Tools = {first, other};
  testsupport::TempDir dir;
  b.s.LogDir = dir.path();
  auto st = b.s.Turn(ctx, "work");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(base::kCanceled));
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(other->calls, 0);
  EXPECT_EQ(b.model->seen.size(), 1u);

  // The results message went into the conversation: the next turn carries it.
  ASSERT_TRUE(b.s.Turn(base::Context::background(), "next"));
  const auto& msgs = b.model->seen[1];
  const Message& results = msgs[msgs.size() - 2];
  ASSERT_EQ(results.content.size(), 3u);
  EXPECT_EQ(results.content[0].content, "echo {}");
  EXPECT_FALSE(results.content[0].isError);
  EXPECT_EQ(results.content[1].content, "not run: the person interrupted the turn");
  EXPECT_EQ(results.content[2].content, "not run: the person interrupted the turn");
  EXPECT_EQ(msgs[msgs.size() - 3].content.size(), 4u);  // the text and three calls
}

TEST(Turn, GateAndPlanOutcomes) {
  Action act{"write", "f.txt (+1 −0)", "", "+ x\n"};
  struct Case {
    std::string name;
    base::Result<Action> plan;
    base::Result<bool> gate;
    std::string result;
    bool isError;
    std::string gateRecord;  // "" for none
  } cases[] = {
      {"yes", act, true, "echo {\"a\":1}", false, "yes"},
      {"no", act, false,
       "the person said no. Do not run this again unless they ask for it; say what you would do "
       "differently, or ask them what they want instead.",
       true, "no"},
      {"gate error", act, base::fail(base::Error("no terminal")),
       "not run: the question could not be asked", true, "interrupted"},
      {"plan error", base::fail(base::Error("not_found: nope")), true, "not_found: nope", true, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto tool = std::make_shared<ChangingTool>(c.plan);
    auto gate = std::make_shared<FakeGate>(c.gate);
    Bench b(replies({callsReply({{"9", "change", R"({"a":1})"}}), textReply("fine")}));
    b.s.Tools = {tool};
    b.s.Gate = gate;
    b.s.LogDir = dir.path();
    ASSERT_TRUE(b.s.Turn(base::Context::background(), "edit it"));
    const Part& p = lastResult(b.model->seen.at(1));
    EXPECT_EQ(p.content, c.result);
    EXPECT_EQ(p.isError, c.isError);
    EXPECT_EQ(tool->calls, c.name == "yes" ? 1 : 0);
    EXPECT_EQ(gate->asked.size(), c.plan ? 1u : 0u);

    ASSERT_TRUE(b.s.Log);
    auto text = base::fs::readFile(b.s.Log->Path());
    ASSERT_TRUE(text.has_value());
    std::vector<std::string> kinds;
    std::string gateText;
    for (const auto& line : base::split(*text, '\n')) {
      if (line.empty()) continue;
      auto v = json::parse(line);
      kinds.push_back(v->value("kind", ""));
      if (v->value("kind", "") == "gate") gateText = v->value("text", "");
    }
    EXPECT_EQ(gateText, c.gateRecord);
    EXPECT_EQ(kinds.front(), "user");
    EXPECT_EQ(kinds[1], "tool_call");
    EXPECT_EQ(kinds.back(), "assistant");
  }
}

TEST(Turn, WithoutAGateNothingChanges) {
  Action act{"run", "", "rm -rf build", "clean"};
  auto tool = std::make_shared<ChangingTool>(act);
  Bench b(replies({callsReply({{"1", "change", "{}"}})}));
  b.s.Tools = {tool};
  b.s.Gate = nullptr;
  ASSERT_TRUE(b.s.Turn(base::Context::background(), "x"));
  EXPECT_EQ(tool->calls, 0);
  EXPECT_EQ(lastResult(b.model->seen.at(1)).content, "not run: the question could not be asked");
}

TEST(Turn, AChangingToolThatCannotPlanIsNotRun) {
  auto tool = std::make_shared<UnplannedTool>();
  Bench b(replies({callsReply({{"1", "blind", "{}"}})}));
  b.s.Tools = {tool};
  ASSERT_TRUE(b.s.Turn(base::Context::background(), "x"));
  EXPECT_EQ(tool->calls, 0);
  EXPECT_EQ(lastResult(b.model->seen.at(1)).content,
            "blind changes things but cannot describe what it would change, so it was not run");
}

TEST(Turn, ModelFailuresArePrintedRecordedAndReturned) {
  Bench b([](size_t, const base::Context&, const DeltaFn&, Reply&) -> base::Status {
    return base::fail(base::Error("the model door answered 503: busy"));
  });
  b.s.Pal.Err = "<e>";
  b.s.Pal.Reset = "</e>";
  auto st = b.s.Turn(base::Context::background(), "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "the model door answered 503: busy");
  EXPECT_EQ(b.out, "<e>the model door answered 503: busy</e>\n");

  // Cancelled during the call: nothing more is printed.
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  Bench quiet([&](size_t, const base::Context&, const DeltaFn&, Reply&) -> base::Status {
    cancel();
    return base::fail(base::Error("could not reach the model: context canceled"));
  });
  auto cst = quiet.s.Turn(ctx, "x");
  ASSERT_FALSE(cst.has_value());
  EXPECT_TRUE(cst.error().is(base::kCanceled));
  EXPECT_EQ(quiet.out, "");
}

TEST(Turn, AWriterFailureEndsTheModelCall) {
  Bench b(replies({textReply("streamed")}));
  b.s.Out = [](std::string_view) -> base::Status { return base::fail(base::Error("EPIPE")); };
  auto st = b.s.Turn(base::Context::background(), "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "EPIPE");
}

TEST(Turn, TheHeaderGoesOutOnceAndNamesTheTranscript) {
  testsupport::TempDir dir;
  auto journal = std::make_shared<FakeJournal>();
  Bench b(replies({textReply("a"), textReply("b")}));
  b.s.Root = dir.path();
  b.s.Journal = journal;
  b.s.LogDir = dir / "logs";
  b.s.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1772600767)); };
  ASSERT_TRUE(b.s.Turn(base::Context::background(), "Add the Login page!!"));
  ASSERT_TRUE(b.s.Turn(base::Context::background(), "more"));
  ASSERT_EQ(journal->events.size(), 1u);
  ASSERT_TRUE(b.s.Log);
  EXPECT_NE(b.s.Log->Path().find("-add-the-login-page.jsonl"), std::string::npos);
  ASSERT_TRUE(journal->events[0].ref.has_value());
  EXPECT_EQ(journal->events[0].ref->path, b.s.Log->Path());
  EXPECT_EQ(journal->events[0].title, "Add the Login page!!");

  auto text = base::fs::readFile(b.s.Log->Path());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 4);  // user, assistant, user, assistant

  // Without a folder: no transcript, and a header without a reference.
  auto j2 = std::make_shared<FakeJournal>();
  Bench c(replies({textReply("a")}));
  c.s.Journal = j2;
  ASSERT_TRUE(c.s.Turn(base::Context::background(), "hi"));
  ASSERT_EQ(j2->events.size(), 1u);
  EXPECT_TRUE(j2->events[0].id.starts_with("vem-code-"));
  EXPECT_FALSE(j2->events[0].ref.has_value());
  EXPECT_FALSE(c.s.Log);
}

TEST(Turn, ToolOutputIsSummarisedWhileTheModelGetsItWhole) {
  Bench b(replies({callsReply({{"1", "look", R"({ "path" : "src" })"}})}));
  b.s.Tools = {std::make_shared<EchoTool>("look")};
  b.s.Pal.Tool = "<t>";
  b.s.Pal.Dim = "<d>";
  b.s.Pal.Reset = "</>";
  ASSERT_TRUE(b.s.Turn(base::Context::background(), "x"));
  EXPECT_EQ(b.out,
            "<t>look</> <d>{\"path\":\"src\"}</>\n<d>  echo { \"path\" : \"src\" }</>\ndone\n");
}

TEST(TextOperations, ClipSummariseAndFrames) {
  EXPECT_EQ(clip("abc\r\n", 3), "abc");
  EXPECT_EQ(clip("äöüß", 2), "äö…");
  EXPECT_EQ(brief(""), "");
  EXPECT_EQ(brief("{bad"), "");
  EXPECT_EQ(brief(std::string(R"({"q":")") + std::string(200, 'z') + "\"}").size(),
            110 + std::string("…").size());
  EXPECT_EQ(summarise("\n"), "(nothing)");
  EXPECT_EQ(summarise("one line\n"), "one line");
  EXPECT_EQ(summarise("a\nb\nc\n"), "3 lines");
  EXPECT_EQ(clipFrame("a\n\nb\n", 12), "  a\n\n  b");
  std::string many;
  for (int i = 1; i <= 15; ++i) many += "l" + std::to_string(i) + "\n";
  std::string framed = clipFrame(many, 12);
  EXPECT_TRUE(framed.starts_with("  (… 3 earlier lines)\n  l4\n")) << framed;
  EXPECT_TRUE(framed.ends_with("  l15"));
}

}  // namespace
}  // namespace runner::vemcode
