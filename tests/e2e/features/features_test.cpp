// A real runner keeps the feature map of a small git repository: reading, surveying with and
// without naming, drift, declaring by hand, and the index job with its record, its share of the
// busy figure, and a declaration made while it waits on the model.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/lookpath.h"
#include "base/proc/process.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"
#include "tests/support/eventually.h"
#include "tests/support/messages/messages.h"
#include "tests/support/skip.h"

namespace {

using base::json::Value;

constexpr const char* kToken = "features-e2e-0123456789abcdef0123456789abcdef0123456789abcdef01";

class FeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::tempDir("features-e2e");
    ws_ = dir_ + "/workspaces/shop";
    ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/home"));
    for (const char* d : {"api", "store", "web", "docs"}) {
      ASSERT_TRUE(base::fs::makeDirAll(ws_ + "/" + d));
    }
    for (int i = 0; i < 8; ++i) {
      std::string n = std::to_string(i);
      std::ofstream(ws_ + "/api/handler" + n + ".go") << "package api\n\nfunc H" << n << "() {}\n";
      std::ofstream(ws_ + "/store/table" + n + ".go") << "package store\n\nvar T" << n << " = 1\n";
      std::ofstream(ws_ + "/web/view" + n + ".ts") << "export const v" << n << " = " << n << ";\n";
    }
    std::ofstream(ws_ + "/go.mod") << "module example.com/shop\n\ngo 1.22\n";
    std::ofstream(ws_ + "/README.md") << "# Shop\n";
    std::ofstream(ws_ + "/docs/api.md") << "# API\n";
    std::ofstream(ws_ + "/docs/store.md") << "# Store\n";
  }
  void TearDown() override {
    if (!dir_.empty()) (void)base::fs::removeAll(dir_);
  }

  void git(std::vector<std::string> args) {
    base::proc::Command cmd;
    cmd.argv = {"git", "-C", ws_};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = {"PATH=/usr/bin:/bin",
               "HOME=" + dir_ + "/home",
               "GIT_CONFIG_NOSYSTEM=1",
               "GIT_AUTHOR_NAME=t",
               "GIT_AUTHOR_EMAIL=t@example.com",
               "GIT_COMMITTER_NAME=t",
               "GIT_COMMITTER_EMAIL=t@example.com"};
    auto out = base::proc::run(base::Context::background(), std::move(cmd));
    ASSERT_TRUE(out.ok()) << "git " << args[0] << ": " << out.stderrText;
  }
  void commitAll() {
    git({"-c", "init.defaultBranch=main", "init", "-q"});
    git({"add", "-A"});
    git({"commit", "-q", "-m", "first"});
  }

  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + dir_ + "/home",
            "GIT_CONFIG_NOSYSTEM=1",
            "WORKSPACES_DIR=" + dir_ + "/workspaces",
            "STAY_AWAKE_PATH=" + dir_ + "/awake.json",
            "USAGE_LEDGER_PATH=" + dir_ + "/usage.jsonl"};
  }
  std::vector<std::string> keyed(const testsupport::MessagesServer& api) const {
    std::vector<std::string> e = env();
    e.push_back("VEMORA_LLM_KEY=sk-e2e");
    e.push_back("VEMORA_LLM_BASE_URL=" + api.url());
    return e;
  }
  std::string docText() const {
    std::string text;
    std::ifstream in(ws_ + "/.vemora/features.yaml");
    std::getline(in, text, '\0');
    return text;
  }
  // The index record once the job has ended.
  static Value finished(const testsupport::RunnerProcess& runner) {
    Value rec;
    bool ended = testsupport::eventually([&] {
      rec = runner.json("GET", "/workspaces/shop/features/index", nullptr, 200);
      return rec["phase"] != "surveying" && rec["phase"] != "naming";
    });
    EXPECT_TRUE(ended) << rec.dump();
    return rec;
  }
  static int64_t busy(const testsupport::RunnerProcess& runner) {
    auto r = runner.send("GET", "/healthz");
    auto v = base::json::parse(r.body);
    return v ? v->value("busy", int64_t{-1}) : -1;
  }

  std::string dir_, ws_;
};

TEST_F(FeaturesTest, WithoutAModel) {
  VEMORA_NEED_TOOL(base::lookPath("git"), "git");
  commitAll();
  testsupport::RunnerProcess runner(env(), kToken);
  ASSERT_TRUE(runner.healthy());

  auto idle = runner.send("GET", "/workspaces/shop/features/index");
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.body, "{\"phase\":\"idle\",\"parts\":0,\"named\":0}\n");
  Value empty = runner.json("GET", "/workspaces/shop/features", nullptr, 200);
  EXPECT_TRUE(empty["features"].is_null()) << empty.dump();

  for (const char* method : {"POST", "DELETE"}) {
    Value v = runner.json(method, "/workspaces/shop/features/declare", Value::object(), 400);
    EXPECT_EQ(base::json::encode(v), R"({"error":"bad_request","message":"id is required"})");
  }

  // The job finds no model: the survey is saved unnamed and the record says why.
  Value started = runner.json("POST", "/workspaces/shop/features/index", nullptr, 202);
  EXPECT_EQ(started["phase"], "surveying");
  Value rec = finished(runner);
  EXPECT_EQ(rec["phase"], "done") << rec.dump();
  EXPECT_EQ(rec["namedBy"], "none");
  EXPECT_TRUE(rec.value("note", std::string()).starts_with("naming is off: ")) << rec.dump();
  EXPECT_GT(rec["parts"].get<int64_t>(), 0);
  EXPECT_EQ(rec["named"], 0);
  EXPECT_FALSE(rec.contains("error"));
  EXPECT_TRUE(rec.contains("startedAt") && rec.contains("finishedAt"));
  Value stored = runner.json("GET", "/workspaces/shop/features", nullptr, 200);
  ASSERT_TRUE(stored["features"].is_array()) << stored.dump();
  for (const auto& f : stored["features"]) EXPECT_EQ(f["source"], "inferred");

  auto drift = runner.send("GET", "/workspaces/shop/features/drift");
  EXPECT_EQ(drift.status, 200);
  EXPECT_EQ(drift.body, "{\"drift\":[]}\n");

  // Handing back what was never declared changes no feature and still saves.
  std::string text = docText();
  size_t at = text.find("generated: ");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, text.find('\n', at) - at, "generated: \"2000-01-01T00:00:00Z\"");
  std::ofstream(ws_ + "/.vemora/features.yaml") << text;
  Value undeclared = runner.json("DELETE", "/workspaces/shop/features/declare",
                                 Value{{"id", stored["features"][0]["id"]}}, 200);
  EXPECT_NE(undeclared["generated"], "2000-01-01T00:00:00Z");
  EXPECT_EQ(undeclared["features"], stored["features"]);
  EXPECT_EQ(runner.json("GET", "/workspaces/shop/features", nullptr, 200), undeclared);
}

TEST_F(FeaturesTest, NamingThroughTheKey) {
  VEMORA_NEED_TOOL(base::lookPath("git"), "git");
  commitAll();
  testsupport::MessagesServer api;
  testsupport::RunnerProcess runner(keyed(api), kToken);
  ASSERT_TRUE(runner.healthy());

  (void)runner.json("POST", "/workspaces/shop/features?name=0", nullptr, 200);
  EXPECT_TRUE(api.requests().empty());
  Value surveyed = runner.json("POST", "/workspaces/shop/features?name=no", nullptr, 200);
  ASSERT_EQ(api.requests().size(), 1u);
  const std::string id = surveyed["features"][0]["id"];
  EXPECT_NE(api.requests()[0].body.find("\\\"" + id + "\\\""), std::string::npos)
      << api.requests()[0].body;

  // An answer that is no JSON is a note of a finished job, not a failed one.
  api.replyText("I would rather not.");
  (void)runner.json("POST", "/workspaces/shop/features/index", nullptr, 202);
  Value rec = finished(runner);
  EXPECT_EQ(rec["phase"], "done") << rec.dump();
  EXPECT_EQ(rec["namedBy"], "none");
  EXPECT_TRUE(rec.value("note", std::string())
                  .starts_with("the model did not answer with the JSON it was asked for ("))
      << rec.dump();
  EXPECT_EQ(rec["named"], 0);

  api.replyText("[{\"id\":\"" + id + "\",\"name\":\"The shop\",\"does\":\"Sells things.\"}]");
  Value named = runner.json("POST", "/workspaces/shop/features", nullptr, 200);
  EXPECT_EQ(api.requests().size(), 3u);
  EXPECT_EQ(named["features"][0]["name"], "The shop") << named.dump();
  EXPECT_EQ(named["features"][0]["source"], "described");
}

TEST_F(FeaturesTest, OneJobAtATimeAndADeclarationMadeMeanwhile) {
  VEMORA_NEED_TOOL(base::lookPath("git"), "git");
  commitAll();
  auto api = std::make_unique<testsupport::MessagesServer>();
  api->stall();
  testsupport::RunnerProcess runner(keyed(*api), kToken);
  ASSERT_TRUE(runner.healthy());
  EXPECT_EQ(busy(runner), 0);

  Value started = runner.json("POST", "/workspaces/shop/features/index", nullptr, 202);
  ASSERT_TRUE(testsupport::eventually([&] { return api->requests().size() == 1; }));
  EXPECT_EQ(busy(runner), 1);
  Value running = runner.json("GET", "/workspaces/shop/features/index", nullptr, 200);
  EXPECT_EQ(running["phase"], "naming");
  EXPECT_EQ(running["startedAt"], started["startedAt"]);
  EXPECT_EQ(runner.json("POST", "/workspaces/shop/features/index", nullptr, 200), running);

  // The job waits on the model without holding the document: a declaration goes through now.
  Value declared = runner.json(
      "POST", "/workspaces/shop/features/declare",
      Value{{"id", "checkout"},
            {"name", "Checkout"},
            {"members", Value::array({"api/handler0.go", "store/table0.go", "docs/api.md"})}},
      200);
  EXPECT_EQ(declared["features"][0]["id"], "checkout");

  api.reset();
  Value rec = finished(runner);
  EXPECT_EQ(rec["phase"], "done") << rec.dump();
  EXPECT_EQ(rec["namedBy"], "none");
  EXPECT_FALSE(rec.value("note", std::string()).empty());
  EXPECT_TRUE(testsupport::eventually([&] { return busy(runner) == 0; }));

  Value stored = runner.json("GET", "/workspaces/shop/features", nullptr, 200);
  int checkouts = 0;
  std::function<void(const Value&)> walk = [&](const Value& list) {
    for (const auto& f : list) {
      if (f["id"] == "checkout") {
        ++checkouts;
        EXPECT_EQ(f["source"], "declared");
        EXPECT_EQ(f["members"],
                  Value::array({"api/handler0.go", "docs/api.md", "store/table0.go"}));
      } else {
        for (const auto& m : f["members"]) {
          EXPECT_NE(m, "api/handler0.go") << f["id"];
          EXPECT_NE(m, "store/table0.go") << f["id"];
          EXPECT_NE(m, "docs/api.md") << f["id"];
        }
      }
      if (f.contains("children")) walk(f["children"]);
    }
  };
  walk(stored["features"]);
  EXPECT_EQ(checkouts, 1) << stored.dump();
  EXPECT_EQ(rec["named"], 1);

  // With the job over, the next POST starts a new one.
  Value next = runner.json("POST", "/workspaces/shop/features/index", nullptr, 202);
  EXPECT_EQ(next["phase"], "surveying");
  EXPECT_FALSE(next.contains("finishedAt"));
  EXPECT_EQ(finished(runner)["phase"], "done");
}

}  // namespace
