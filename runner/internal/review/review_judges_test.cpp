#include "runner/internal/review/review_judges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "tests/support/fake_tools.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::review {
namespace {

// Built from parts so the sources hold no whole key.
const std::string kAwsKey = std::string("AKIA") + "ABCDEFGHIJKLMNOP";
const std::string kGitHubToken = std::string("ghp") + "_" + std::string(24, 'a');

TEST(ReviewJudges, AddedLinesFollowTheHunks) {
  const std::string diff =
      "diff --git a/new.txt b/new.txt\n"
      "new file mode 100644\n"
      "--- /dev/null\n"
      "+++ b/new.txt\n"
      "@@ -0,0 +1,2 @@\n"
      "+first\n"
      "+second\n"
      "diff --git a/gone.txt b/gone.txt\n"
      "--- a/gone.txt\n"
      "+++ /dev/null\n"
      "@@ -1 +0,0 @@\n"
      "-bye\n"
      "diff --git a/src/a.go b/src/a.go\n"
      "--- a/src/a.go\n"
      "+++ b/src/a.go\n"
      "@@ -10,3 +12,3 @@ func x() {\n"
      " context\n"
      "-old\n"
      "+new\n"
      "\\ No newline at end of file\n"
      "+after the marker\n"
      "@@ -1 @@\n"
      "+no number, passed over\n";
  std::vector<AddedLine> want = {
      {"new.txt", 1, "first"},
      {"new.txt", 2, "second"},
      {"src/a.go", 13, "new"},
      {"src/a.go", 14, "after the marker"},
  };
  EXPECT_EQ(addedLines(diff), want);
}

TEST(ReviewJudges, RuleTable) {
  struct Case {
    const char* file;
    std::string text;
    std::vector<std::string> rules;
    std::string evidence;  // of the last violation
  } cases[] = {
      {"core/x/y.go",
       "\t\"github.com/acme/adapter\"",
       {"core-stays-liftable"},
       "\"github.com/acme/adapter\""},
      {"core/x/y.go",
       "import pg \"example.org/pg\"",
       {"core-stays-liftable"},
       "import pg \"example.org/pg\""},
      {"core/x/y.go", "\t\"fmt\"", {}, ""},
      {"core/x/y.go", "import str \"strings\"", {}, ""},
      {"core/x/y.go", "\t\"gopkg.in/yaml.v3\"", {}, ""},
      {"core/x/y.go", "\t\"vemora.app/core/model\"", {}, ""},
      {"core/x/y.go", "x := \"github.com/acme/adapter\" + y", {}, ""},
      {"lib/y.go", "\t\"github.com/acme/adapter\"", {}, ""},
      {"core/model/block.go",
       "Binding string `yaml:\"cf_binding\"`",
       {"schema-runtime-neutral"},
       "Binding string `yaml:\"cf_binding\"`"},
      {"packages/block-schema/src/a.ts",
       "docker_socket: string;",
       {"schema-runtime-neutral"},
       "docker_socket: string;"},
      {"core/model/block.go", "my_docker_socket_x", {}, ""},
      {"apps/api/services/a/main.go",
       "log.Println(\"hi\")",
       {"services-use-chassis"},
       "log.Println(\"hi\")"},
      {"apps/api/services/a/main_test.go", "log.Println(\"hi\")", {}, ""},
      {"apps/api/services/a/main.go",
       "  port := os.Getenv(\"PORT\")  ",
       {"services-use-chassis"},
       "port := os.Getenv(\"PORT\")"},
      {"README.md", "key = " + kAwsKey, {"secrets-live-in-doppler"}, "ключ AWS в этой строке"},
      {"apps/api/services/a/main.go",
       "log.Printf(\"%s\", \"" + kGitHubToken + "\")",
       {"services-use-chassis", "secrets-live-in-doppler"},
       "токен GitHub в этой строке"},
      {"x.pem",
       "-----BEGIN OPENSSH PRIVATE KEY-----",
       {"secrets-live-in-doppler"},
       "приватный ключ в этой строке"},
  };
  for (const auto& c : cases) {
    auto got = checkArchitecture({{c.file, 7, c.text}});
    std::vector<std::string> rules;
    for (const auto& v : got) rules.push_back(v.rule);
    EXPECT_EQ(rules, c.rules) << c.file << ": " << c.text;
    if (got.empty()) continue;
    EXPECT_EQ(got.back().evidence, c.evidence) << c.text;
    EXPECT_EQ(got.back().file, c.file);
    EXPECT_EQ(got.back().line, 7);
    EXPECT_EQ(got.back().evidence.find(kAwsKey), std::string::npos);
  }
}

TEST(ReviewJudges, ViolationTextsAndTheEvidenceCut) {
  auto chassis = checkArchitecture({{"apps/api/services/a/main.go", 3, "log.Println(1)"}});
  ASSERT_EQ(chassis.size(), 1u);
  EXPECT_EQ(chassis[0].severity, "warn");
  EXPECT_TRUE(chassis[0].why.ends_with("Свой log.Printf разъезжается с каркасом."));
  EXPECT_NE(chassis[0].why.find("(CLAUDE.md, жёсткое правило 6)"), std::string::npos);
  EXPECT_EQ(base::json::encode(chassis[0].toJSON())
                .find("{\"rule\":\"services-use-chassis\","
                      "\"severity\":\"warn\",\"file\":"),
            0u);

  std::string longLine = "os.Getenv(\"" + std::string(200, 'x') + "\")";
  auto cut = checkArchitecture({{"apps/api/services/a/main.go", 1, longLine}});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].evidence, longLine.substr(0, 119) + "…");
  std::string exact(120, 'y');
  exact.replace(0, 10, "os.Getenv(");
  EXPECT_EQ(checkArchitecture({{"apps/api/services/b.go", 1, exact}})[0].evidence, exact);
}

TEST(ReviewJudges, MaskSecretsKeepsTheMarker) {
  std::string diff =
      "+++ b/.env\n@@ -1 +1 @@\n-AWS=" + kAwsKey + "\n+TOKEN=" + kGitHubToken + "\n context\n";
  EXPECT_EQ(maskSecrets(diff),
            "+++ b/.env\n@@ -1 +1 @@\n-ключ AWS в этой строке\n+токен GitHub в этой строке\n"
            " context\n");
}

TEST(ReviewJudges, PromptPieces) {
  HarnessOutcome green{"test", "make test", "", true, false, "fine", 0};
  HarnessOutcome cached{"lint", "npm run lint", "web", true, true, "", 0};
  HarnessOutcome red{"vet", "go vet ./...", "api", false, false, std::string(1300, 'e'), 1};
  HarnessOutcome redNoTail{"build", "make build", "", false, false, "", 2};
  ArchViolation v{"services-use-chassis", "warn", "apps/api/services/a.go", 4, "e", "why text"};
  std::string p = reviewPrompt("branch", "DIFF", {green, cached, red, redNoTail}, {v});
  EXPECT_NE(p.find("\n\nЧто ревьюим: эта ветка против своего upstream\n\nПрогоны:"
                   "\n- test (make test): зелено"
                   "\n- lint (npm run lint): зелено (из кэша: модуль не менялся)"
                   "\n- vet (go vet ./...): КРАСНОЕ\n    хвост вывода:\n" +
                   std::string(1200, 'e') +
                   "\n…(clipped)\n- build (make build): КРАСНОЕ\n\nНарушения правил репозитория "
                   "(уже проверены кодом, не перепроверяй — используй):"
                   "\n- [warn] apps/api/services/a.go:4 services-use-chassis: why text"
                   "\n\nДифф:\nDIFF"),
            std::string::npos)
      << p;
  EXPECT_TRUE(p.ends_with("Дифф:\nDIFF"));
  EXPECT_NE(p.find("\"summary\""), std::string::npos);

  std::string big(60001, 'd');
  std::string q = reviewPrompt("working", big, {}, {});
  EXPECT_NE(q.find("Что ревьюим: незакоммиченная работа\n\nПрогонов не было (нечего запускать "
                   "или их не нашли) — скажи об этом в summary.\n\nДифф:\n"),
            std::string::npos);
  EXPECT_TRUE(q.ends_with(std::string(60000, 'd') + "\n…(clipped)"));
  EXPECT_EQ(q.find("Нарушения"), std::string::npos);
}

TEST(ReviewJudges, LooksLikeReviewTable) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {R"({"summary": "ok", "findings": []})", true},
      {"```json\n{\"summary\": \"fenced\"}\n```", true},
      {"Here it is: {\"summary\": \"s\"} — done", true},
      {"{}", true},
      {R"({"summary": null})", true},
      {R"({"summary": 3})", false},
      {"I changed nothing.", false},
      {"} {", false},
      {"[1, 2]", false},
      {"{not json}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeReview(c.text), c.want) << c.text;
}

class AskReviewer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"FAKE_CLAUDE_WORK", "FAKE_CLAUDE_REPLY", "FAKE_CLAUDE_REFUSE"}) {
      env_.unset(v);
    }
    env_.set("FAKE_AGENT_DIR", tmp_.path());
  }
  base::Result<ReviewerReply> ask(const std::string& program) {
    return askReviewer(base::Context::background(), program, tmp_.path(), "review this");
  }
  testsupport::TempDir tmp_{"vemora-reviewer"};
  testsupport::ScopedEnv env_;
};

TEST_F(AskReviewer, AnswersTheResultOrSaysWhyNot) {
  // One line: the stand-in writes the reply into its result line as it is.
  env_.set("FAKE_CLAUDE_REPLY", "```json {\"summary\": \"one bug\"} ```");
  auto ok = ask("  " + testsupport::fakeTool("claude") + "\n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->answer, "```json {\"summary\": \"one bug\"} ```");
  EXPECT_EQ(ok->via, "claude subscription");
  EXPECT_EQ(testsupport::readText(tmp_.path() + "/prompt"), "review this");

  struct Case {
    const char* reply;
    const char* work;
    const char* err;
  } cases[] = {
      {" ", "", "the model answered with nothing"},
      {"Looks fine to me.", "", "the model answered with prose instead of a review"},
      {"", "fail", "the model answered with prose instead of a review"},
  };
  for (const auto& c : cases) {
    if (*c.reply) env_.set("FAKE_CLAUDE_REPLY", c.reply);
    if (*c.work) env_.set("FAKE_CLAUDE_WORK", c.work);
    auto got = ask(testsupport::fakeTool("claude"));
    ASSERT_FALSE(got) << c.reply;
    EXPECT_EQ(got.error().message(), c.err);
  }
  auto none = ask("  ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no claude CLI on this machine");
}

}  // namespace
}  // namespace runner::review
