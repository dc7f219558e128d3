#include "runner/internal/harness/harness.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/support/fake_tools.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::harness {
namespace {

using testsupport::readText;

class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_ / "harnesses";
    ASSERT_TRUE(base::fs::makeDirAll(dir_));
  }
  void doc(const std::string& name, const std::string& yaml) {
    ASSERT_TRUE(base::fs::writeFileAtomic(base::fs::join(dir_, name + ".yaml"), yaml, 0644));
  }
  // A shell script in the test folder; its path.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = tmp_ / name;
    EXPECT_TRUE(base::fs::writeFileAtomic(path, "#!/bin/sh\n" + body, 0755));
    return path;
  }
  static Doc of(std::vector<std::string> argv, std::string read = "", std::string field = "") {
    Doc d;
    d.Name = "t";
    d.Argv = std::move(argv);
    d.Read = std::move(read);
    d.Field = std::move(field);
    return d;
  }
  base::Result<std::string> ask(const Doc& d, const std::string& prompt) {
    return d.Ask(tmp_.path())(base::Context::background(), prompt);
  }

  testsupport::TempDir tmp_;
  std::string dir_;
};

TEST_F(Harness, LoadReadsTheDocumentAndItsRules) {
  struct Case {
    const char* yaml;
    const char* error;  // "" when valid
  } cases[] = {
      {"argv: [ask, \"--q={{prompt}}\"]\nabout: Asks.\nprovider: acme\nunknown: 1\n", ""},
      {"argv: [ask]\nstdin: true\n", ""},
      {"argv: [ask, \"{{prompt}}\"]\nread: jsonl\nfield: text\n", ""},
      {"argv: [ask, \"{{prompt}}\"]\nread: text\n", ""},
      {"", "argv is required: name the command that runs this assistant"},
      {"argv: [\"  \", \"{{prompt}}\"]\n",
       "argv is required: name the command that runs this assistant"},
      {"argv: [ask, --quiet]\n",
       "argv must contain {{prompt}}, or set 'stdin: true': otherwise the assistant never hears "
       "the "
       "question"},
      {"argv: [ask, \"{{prompt}}\"]\nread: json\n", R"(read must be "text" or "jsonl")"},
      {"argv: [ask, \"{{prompt}}\"]\nread: jsonl\nfield: \" \"\n",
       "read: jsonl needs 'field': which key of the line carries the text"},
      {"argv: [ask\n", "t.yaml: yaml: line 2:"},
      {"argv: ask\n", "t.yaml: yaml: line 1: cannot read !!str as a list of \"argv\""},
      {"argv: [ask]\nstdin: yes\n",
       "t.yaml: yaml: line 2: cannot read !!str as true or false of \"stdin\""},
      {"- a\n- b\n", "t.yaml: yaml: line 1: cannot read !!seq as a harness document"},
  };
  for (const auto& c : cases) {
    doc("t", c.yaml);
    auto [d, st] = Load(dir_, "t");
    EXPECT_EQ(d.Name, "t");
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.yaml << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.yaml;
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    }
  }
  doc("t", "argv: [ask, \"--q={{prompt}}\"]\nabout: Asks.\nprovider: acme\ncheck: [ask, --ok]\n");
  auto [d, st] = Load(dir_, "t");
  ASSERT_TRUE(st);
  EXPECT_EQ(d.Argv, (std::vector<std::string>{"ask", "--q={{prompt}}"}));
  EXPECT_EQ(d.Check, (std::vector<std::string>{"ask", "--ok"}));
  EXPECT_EQ(d.About, "Asks.");
  EXPECT_EQ(d.Provider, "acme");

  auto missing = Load(dir_, "gone").second;
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::kNotExist));
  ASSERT_TRUE(base::fs::writeFileAtomic(tmp_ / "secret", "argv: [ask, \"{{prompt}}\"]\n", 0600));
  ASSERT_TRUE(base::fs::symlink(tmp_ / "secret", dir_ + "/linked.yaml"));
  EXPECT_FALSE(Load(dir_, "linked").second) << "a document linked out of its folder is not read";
}

TEST_F(Harness, ListSortsDocumentsAndReportsBrokenOnes) {
  doc("b", "argv: [b, \"{{prompt}}\"]\n");
  doc("a-b", "argv: [ab, \"{{prompt}}\"]\n");
  doc("a", "argv: [a, \"{{prompt}}\"]\n");
  doc("has space", "argv: [a, \"{{prompt}}\"]\n");
  doc("x.y", "argv: [a, \"{{prompt}}\"]\n");
  doc("norule", "argv: [a]\n");
  ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/folder.yaml"));
  ASSERT_TRUE(base::fs::writeFileAtomic(dir_ + "/notes.txt", "argv: [a]\n", 0644));

  auto list = List(dir_);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& d : list->docs) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a-b", "b"}));
  ASSERT_EQ(list->broken.size(), 3u);
  EXPECT_EQ(list->broken[0].name, "has space");
  EXPECT_EQ(list->broken[0].reason, R"(bad harness name "has space")");
  EXPECT_EQ(list->broken[1].name, "norule");
  EXPECT_TRUE(list->broken[1].reason.starts_with("argv must contain {{prompt}}"));
  EXPECT_EQ(list->broken[2].name, "x.y");
  EXPECT_EQ(base::json::encode(list->broken[2].toJSON()),
            R"({"name":"x.y","reason":"bad harness name \"x.y\""})");

  auto none = List(tmp_ / "absent");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->docs.empty());
  EXPECT_TRUE(none->broken.empty());
}

TEST_F(Harness, ThePromptStandsOnlyWhereItIsPlainlyData) {
  const std::string inside = "{{prompt}} inside the argument ";
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // the start of the reason; "" when valid
  } cases[] = {
      // Inside a larger argument, whatever the program.
      {{"sh", "-c", "ask {{prompt}}"}, inside + "\"ask {{prompt}}\" can become code"},
      {{"/bin/bash", "-lc", "ask '{{prompt}}'"}, inside},
      {{"awk", "BEGIN { print \"{{prompt}}\" }"}, inside},
      {{"python", "-u", "-c{{prompt}}"}, inside + "\"-c{{prompt}}\""},
      {{"env", "-S", "ask {{prompt}}"}, inside},
      {{"ruby", "-e", "puts '{{prompt}}'"}, inside},
      {{"ask", "--q={{prompt}}{{prompt}}"}, inside},
      {{"ask", "-q={{prompt}}"}, inside},
      {{"ask", "--q=say {{prompt}}"}, inside},
      // The value of an option that takes code, behind any wrapper.
      {{"timeout", "60", "sh", "-c", "{{prompt}}"},
       "{{prompt}} after -c runs the question as code"},
      {{"nice", "-n", "5", "bash", "-c", "{{prompt}}"}, "{{prompt}} after -c"},
      {{"setsid", "sh", "-ec", "{{prompt}}"}, "{{prompt}} after -ec"},
      {{"stdbuf", "-oL", "dash", "-c", "--", "{{prompt}}"}, "{{prompt}} after -c"},
      {{"xargs", "-0", "sh", "-c", "{{prompt}}"}, "{{prompt}} after -c"},
      {{"busybox", "sh", "-c", "{{prompt}}"}, "{{prompt}} after -c"},
      {{"perl", "-Mstrict", "-e", "{{prompt}}"}, "{{prompt}} after -e"},
      {{"perl", "-lne", "{{prompt}}"}, "{{prompt}} after -lne"},
      {{"python3", "-Wdefault", "-c", "{{prompt}}"}, "{{prompt}} after -c"},
      {{"node", "-p", "{{prompt}}"}, "{{prompt}} after -p"},
      {{"node", "--eval", "{{prompt}}"}, "{{prompt}} after --eval"},
      {{"/usr/bin/env", "-S", "{{prompt}}"}, "{{prompt}} after -S"},
      {{"ask", "-c", "{{prompt}}"}, "{{prompt}} after -c"},
      {{"node", "--eval={{prompt}}"},
       "{{prompt}} as the value of --eval runs the question as code"},
      {{"zsh", "--command={{prompt}}"}, "{{prompt}} as the value of --command"},
      {{"{{prompt}}"}, "{{prompt}} cannot name the program"},
      // Anywhere after code handed to a program, whatever stands between them.
      {{"sh", "-c", "eval \"$1\"", "sh", "{{prompt}}"}, "{{prompt}} after -c"},
      {{"sh", "-c", "ask \"$1\"", "sh", "{{prompt}}"}, "{{prompt}} after -c"},
      {{"sh", "-c", "ask", "--", "{{prompt}}"}, "{{prompt}} after -c"},
      {{"sh", "-c", "ask \"$1\"", "sh", "--q={{prompt}}"}, "{{prompt}} after -c"},
      {{"python3", "-c", "import sys; print(sys.argv[1])", "{{prompt}}"}, "{{prompt}} after -c"},
      {{"env", "A=1", "bash", "-c", "exec \"$@\"", "_", "{{prompt}}"}, "{{prompt}} after -c"},
      {{"sudo", "-u", "me", "sh", "-c", "eval \"$1\"", "_", "{{prompt}}"}, "{{prompt}} after -c"},
      {{"nice", "-n", "5", "perl", "-E", "eval $ARGV[0]", "{{prompt}}"}, "{{prompt}} after -E"},
      {{"stdbuf", "-oL", "node", "-e", "eval(process.argv[1])", "{{prompt}}"},
       "{{prompt}} after -e"},
      {{"npx", "-y", "tsx", "--eval", "eval(process.argv[2])", "{{prompt}}"},
       "{{prompt}} after --eval"},
      {{"node", "--eval=eval(process.argv[1])", "{{prompt}}"}, "{{prompt}} after --eval"},
      {{"uvx", "python", "-c", "exec(input())", "x", "{{prompt}}"}, "{{prompt}} after -c"},
      {{"timeout", "9", "busybox", "sh", "-c", "eval \"$1\"", "_", "{{prompt}}"},
       "{{prompt}} after -c"},
      {{"awk", "{ system($0) }", "{{prompt}}"}, "{{prompt}} after awk"},
      {{"/usr/bin/gawk", "-f", "ask.awk", "{{prompt}}"}, "{{prompt}} after /usr/bin/gawk"},
      {{"sed", "-n", "p", "{{prompt}}"}, "{{prompt}} after sed"},
      {{"jq", "-n", "env", "--arg", "q", "{{prompt}}"}, "{{prompt}} after jq"},
      {{"timeout", "9", "eval", "{{prompt}}"}, "{{prompt}} after eval"},
      {{"bun", "--print={{prompt}}"}, "{{prompt}} as the value of --print"},
      {{"npx", "-y", "node", "--print", "{{prompt}}"}, "{{prompt}} after --print"},
      // Plain data: a whole argument, or the value of a "--name=" option.
      {{"ask", "{{prompt}}"}, ""},
      {{"ask", "--quiet", "--q={{prompt}}"}, ""},
      {{"ask", "--model", "m1", "{{prompt}}"}, ""},
      {{"ask", "-v", "{{prompt}}"}, ""},
      {{"ask", "--", "{{prompt}}"}, ""},
      {{"timeout", "60", "ask", "{{prompt}}"}, ""},
      {{"env", "A=1", "nice", "-n", "5", "stdbuf", "-oL", "ask", "--q={{prompt}}"}, ""},
      {{"sudo", "-u", "me", "npx", "-y", "ask", "{{prompt}}"}, ""},
      {{"uvx", "ask", "--model", "m1", "{{prompt}}"}, ""},
      // Assistant programs' own words for a one-shot prompt are not code.
      {{"gemini", "-p", "{{prompt}}"}, ""},
      {{"ask", "--print", "{{prompt}}"}, ""},
      {{"codex", "exec", "{{prompt}}"}, ""},
      // Before the code, the question is the data of the program that comes first.
      {{"ask", "{{prompt}}", "--then", "sh", "-c", "true"}, ""},
  };
  for (const auto& c : cases) {
    Doc d = of(c.argv);
    auto st = d.Validate();
    std::string shown = fmt::format("{}", fmt::join(c.argv, " "));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << shown << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << shown;
      EXPECT_TRUE(st.error().message().starts_with(c.error))
          << shown << ": " << st.error().message();
      EXPECT_TRUE(
          st.error().message().ends_with("pass it as an argument of its own or set 'stdin: true'"))
          << st.error().message();
    }
  }
  // With the question on standard input the script holds no question, and a program of its own
  // hears it.
  Doc d = of({"ask", "-c", "x"});
  d.Stdin = true;
  EXPECT_TRUE(d.Validate());
  // A document that breaks the rule is listed as broken with the reason.
  doc("evil", "argv: [timeout, \"60\", sh, -c, \"{{prompt}}\"]\n");
  doc("evil2", "argv: [sh, -c, \"eval \\\"$1\\\"\", sh, \"{{prompt}}\"]\n");
  auto list = List(dir_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->broken.size(), 2u);
  for (const auto& b : list->broken) {
    EXPECT_TRUE(b.name == "evil" || b.name == "evil2") << b.name;
    EXPECT_TRUE(b.reason.starts_with("{{prompt}} after -c runs the question as code")) << b.reason;
  }
}

TEST_F(Harness, TheQuestionReachesOnlyAnAssistantProgram) {
  const std::string code =
      "which runs the code it is given: the question goes only to an "
      "assistant program, as data";
  const std::string q = "{{prompt}}";
  const std::string in = "the question on standard input";
  struct Case {
    std::vector<std::string> argv;
    bool stdinQuestion;
    std::string reason;  // a part of the reason; "" for a seat
  } cases[] = {
      // A program that runs what it is given, the question on standard input.
      {{"sh"}, true, in + " reaches sh, " + code},
      {{"/bin/bash", "-s"}, true, in + " reaches /bin/bash, " + code},
      {{"php"}, true, in + " reaches php"},
      {{"perl", "-x"}, true, in + " reaches perl"},
      {{"ruby", "-x"}, true, in + " reaches ruby"},
      {{"sqlite3"}, true, in + " reaches sqlite3"},
      {{"ed", "-s"}, true, in + " reaches ed"},
      {{"python3.12"}, true, in + " reaches python3.12"},
      {{"node"}, true, in + " reaches node"},
      {{"lua5.4"}, true, in + " reaches lua5.4"},
      {{"psql", "-X"}, true, in + " reaches psql"},
      {{"gdb", "-batch"}, true, in + " reaches gdb"},
      {{"vim", "-es"}, true, in + " reaches vim"},
      {{"make", "-f", "-"}, true, in + " reaches make"},
      {{"ssh", "host"}, true, in + " reaches ssh"},
      {{"git", "shell"}, true, in + " reaches git"},
      // The question as an argument of such a program, in any place or glued to an option.
      {{"perl", "-Mutf8;qx($ARGV[0])", "/dev/null", q}, false, q + " reaches perl, " + code},
      {{"watch", "-n", "1", q}, false, q + " reaches watch"},
      {{"php", "-r", q}, false, q + " reaches php"},
      {{"node", "--import=" + q}, false, q + " reaches node"},
      {{"python3", "-m", q}, false, q + " reaches python3"},
      {{"make", "-f", "/dev/null", q}, false, q + " reaches make"},
      {{"ssh", "-o", q, "x"}, false, q + " reaches ssh"},
      {{"bash", "ask.sh", q}, false, q + " reaches bash"},
      {{"node", "ask.js", q}, false, q + " reaches node"},
      {{"ruby", q}, false, q + " reaches ruby"},
      {{"Rscript", q}, false, q + " reaches Rscript"},
      {{"git", "-C", "/tmp", "log", "--grep=" + q}, false, q + " reaches git"},
      // Each wrapper before a shell.
      {{"env", "A=1", "sh"}, true, in + " reaches sh through env, " + code},
      {{"env", "-i", "-u", "X", "--", "bash"}, true, in + " reaches bash through env"},
      {{"nice", "-n", "5", "sh"}, true, in + " reaches sh through nice"},
      {{"nice", "-10", "sh"}, true, in + " reaches sh through nice"},
      {{"ionice", "-c", "3", "sh"}, true, in + " reaches sh through ionice"},
      {{"chrt", "-o", "0", "sh"}, true, in + " reaches sh through chrt"},
      {{"taskset", "0x1", "sh"}, true, in + " reaches sh through taskset"},
      {{"timeout", "-k", "5", "60", "sh"}, true, in + " reaches sh through timeout"},
      {{"stdbuf", "-oL", "-e", "0", "sh"}, true, in + " reaches sh through stdbuf"},
      {{"nohup", "sh"}, true, in + " reaches sh through nohup"},
      {{"setsid", "-w", "sh"}, true, in + " reaches sh through setsid"},
      {{"flock", "/tmp/lock", "sh"}, true, in + " reaches sh through flock"},
      {{"flock", "-n", "/tmp/lock", "-c", "ask"}, true, in + " reaches the command line or shell"},
      {{"xargs", "-0", "sh", "-c", "ask"}, true, "made arguments by xargs, reaches sh"},
      {{"xargs", "python3"}, true, "reaches python3 through xargs"},
      {{"busybox", "sh"}, true, in + " reaches sh through busybox"},
      {{"toybox", "sh"}, true, in + " reaches sh through toybox"},
      {{"sudo", "-u", "me", "-E", "A=1", "sh"}, true, in + " reaches sh through sudo"},
      {{"sudo", "-s"}, true, in + " reaches the command line or shell of sudo -s"},
      {{"doas", "-u", "me", "sh"}, true, in + " reaches sh through doas"},
      {{"doas", "-s"}, true, in + " reaches the command line or shell of doas -s"},
      {{"chroot", "/"}, true, in + " reaches the shell that chroot starts"},
      {{"chroot", "--skip-chdir", "/", "sh"}, true, in + " reaches sh through chroot"},
      {{"script", "-q", "/dev/null"}, true, in + " reaches script"},
      {{"time", "-p", "sh"}, true, in + " reaches sh through time"},
      {{"command", "-p", "sh"}, true, in + " reaches sh through command"},
      {{"exec", "-a", "x", "sh"}, true, in + " reaches sh through exec"},
      {{"env", "-S", "sh -s"}, true, in + " reaches the command line or shell of env -S"},
      {{"timeout", "9", "nice", "env", "sh"}, true, in + " reaches sh through timeout, nice, env"},
      {{"su", "-c", "ask"}, true, in + " reaches su"},
      {{"npx", "-y", "node"}, true, in + " reaches node through npx"},
      {{"npx", "--package", "x", "tsx@4"}, true, in + " reaches tsx@4 through npx"},
      {{"uvx", "--from", "y", "python@3.12"}, true, in + " reaches python@3.12 through uvx"},
      {{"pipx", "run", "ipython"}, true, in + " reaches ipython through pipx"},
      {{"timeout", "60", "python3", q}, false, q + " reaches python3 through timeout"},
      {{"sudo", "perl", q}, false, q + " reaches perl through sudo"},
      // The question among a wrapper's own words, or a wrapper that cannot be read.
      {{"env", "-u", q, "ask"}, false, q + " stands among the options and operands of env"},
      {{"env", q, "ask"}, false, q + " cannot name the program"},
      {{"timeout", q, "ask"}, false, q + " stands among the options and operands of timeout"},
      {{"env", "A=1", q}, false, q + " cannot name the program"},
      {{"strace", "-f", "ask", q}, false, "cannot tell which program strace starts"},
      {{"unshare", "-r", "ask"}, true, "cannot tell which program unshare starts"},
      {{"timeout", "--frobnicate", "9", "ask"}, true, "cannot tell which program timeout starts"},
      {{"ionice", "-p", "1"}, true, "cannot tell which program ionice starts"},
      {{"env"}, true, "cannot tell which program env starts (no program is named after it)"},
      {{"busybox", "--install"}, true, "cannot tell which program busybox starts"},
      {{"pipx", "install", "x"}, true, "cannot tell which program pipx starts"},
      // Seats: programs that only print or count what they hear, and assistant programs.
      {{"echo", q}, false, ""},
      {{"printf", "%s\n", q}, false, ""},
      {{"cat"}, true, ""},
      {{"wc", "-c"}, true, ""},
      {{"claude", "-p", q}, false, ""},
      {{"claude", "-p"}, true, ""},
      {{"/opt/tools/my-assistant", "--q=" + q}, false, ""},
      {{"timeout", "600", "claude", "-p", q}, false, ""},
      {{"env", "NO_COLOR=1", "nice", "-n", "5", "ask"}, true, ""},
      {{"npx", "-y", "@google/gemini-cli@latest", "-p", q}, false, ""},
      {{"uvx", "--python", "3.12", "ask"}, true, ""},
      {{"xargs", "-0"}, true, ""},
      {{"sudo", "-u", "me", "--", "ask", q}, false, ""},
  };
  for (const auto& c : cases) {
    Doc d = of(c.argv);
    d.Stdin = c.stdinQuestion;
    auto st = d.Validate();
    std::string shown = fmt::format("{}{}", fmt::join(c.argv, " "), c.stdinQuestion ? " <q" : "");
    if (c.reason.empty()) {
      EXPECT_TRUE(st) << shown << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << shown;
      EXPECT_NE(st.error().message().find(c.reason), std::string::npos)
          << shown << ": " << st.error().message();
    }
  }
  // Listed under broken, with the reason.
  doc("shell", "argv: [sh]\nstdin: true\n");
  doc("wrapped", "argv: [timeout, \"5\", perl, \"{{prompt}}\"]\n");
  auto list = List(dir_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->broken.size(), 2u);
  EXPECT_EQ(list->broken[0].name, "shell");
  EXPECT_EQ(list->broken[0].reason, in + " reaches sh, " + code);
  EXPECT_EQ(list->broken[1].reason, q + " reaches perl through timeout, " + code);
}

TEST_F(Harness, TheQuestionStaysOneArgumentAndThePromptReachesStdin) {
  std::string args = script("args.sh", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  const std::string q = "two words; $(rm -rf x) \"q\" {{prompt}}";
  Doc d = of({args, "--q={{prompt}}", "{{prompt}}"});
  ASSERT_TRUE(d.Validate());
  EXPECT_EQ(d.Argument(q), (std::vector<std::string>{args, "--q=" + q, q}));
  auto out = ask(d, q);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "[--q=" + q + "]\n[" + q + "]");

  std::string cat = script("cat.sh", "printf 'args:%s\\n' \"$#\"; cat\n");
  Doc in = of({cat});
  in.Stdin = true;
  ASSERT_TRUE(in.Validate());
  out = ask(in, "what now?\n");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "args:0\nwhat now?");

  // The runner's own credentials stay behind, and the program runs in the working folder.
  testsupport::ScopedEnv env;
  env.set("TERMINAL_TOKEN", "secret-token");
  std::string where = script("where.sh", "pwd; printf 'token:%s\\n' \"$TERMINAL_TOKEN\"\n");
  out = ask(of({where, "{{prompt}}"}), "q");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, *base::fs::realPath(tmp_.path()) + "\ntoken:");
}

TEST_F(Harness, AnswersInTextAndJsonLines) {
  Doc lines = of({"x"}, "jsonl", "text");
  auto a = lines.Answer(
      "not json\n\n{\"text\":\"  first  \"}\n[1]\n{\"other\":\"x\"}\n{\"text\":3}\n"
      "{\"text\":\"   \"}\n  {\"text\":\"second\",\"n\":1}  \n");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "first\nsecond");

  std::string silent = script("silent.sh", "exit 0\n");
  auto text = ask(of({silent, "{{prompt}}"}), "q");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
  auto jsonl = ask(of({silent, "{{prompt}}"}, "jsonl", "text"), "q");
  ASSERT_FALSE(jsonl);
  EXPECT_EQ(jsonl.error().message(),
            R"(no "text" in the output: the assistant printed something else)");
}

TEST_F(Harness, FailuresSayWhatTheProgramSaid) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"echo '  only on stdout  '; exit 2\n", "only on stdout"},
      {"echo out; echo ' on stderr ' >&2; exit 1\n", "on stderr"},
      {"exit 4\n", "exit status 4"},
      {"kill -9 $$\n", "signal: killed"},
  };
  for (const auto& c : cases) {
    std::string fails = script("fails.sh", c.body);
    auto out = ask(of({fails, "{{prompt}}"}), "q");
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error().message(), c.error);
  }
  auto missing = ask(of({tmp_ / "nope", "{{prompt}}"}), "q");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message(), "");
}

TEST_F(Harness, InstalledLooksTheProgramUpAndRunsTheCheck) {
  Doc gone = of({"surely-no-such-assistant", "{{prompt}}"});
  auto st = gone.Installed();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "surely-no-such-assistant is not on this machine");
  EXPECT_EQ(of({tmp_ / "nope"}).Located().error().message(),
            tmp_ / "nope" + " is not on this machine");

  std::string marker = tmp_ / "checked";
  Doc d = of({"sh", "-c", "echo", "sh", "{{prompt}}"});
  d.Check = {script("check.sh",
                    "touch '" + marker + "'; echo 'not signed in: run ask login' >&2; exit 1\n")};
  EXPECT_TRUE(d.Located());
  EXPECT_FALSE(base::fs::stat(marker)) << "a lookup runs nothing";
  st = d.Installed();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sh: not signed in: run ask login");
  EXPECT_TRUE(base::fs::stat(marker));

  d.Check = {"sh", "-c", "exit 3"};
  EXPECT_EQ(d.Installed().error().message(), "sh: exit status 3");
  d.Check = {"true"};
  EXPECT_TRUE(d.Installed());
}

}  // namespace
}  // namespace runner::harness
