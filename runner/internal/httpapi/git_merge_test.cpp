// Merges, rebases and their conflicts on real repositories: the action table, the sides and their
// labels, resolving, and the interactive rebase with its instruction file.

#include "runner/internal/gitops/git_merge.h"

#include <gtest/gtest.h>

#include "runner/internal/gitops/git_rebase.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/git_sync_fixture_test.h"
#include "tests/support/link_swap.h"

namespace runner::httpapi {

using runner::gitops::mergeActionArgs;
using runner::gitops::rebasePlan;
using runner::gitops::RebaseStep;
using runner::gitops::shellQuote;

namespace git_merge_test {

using syncfixture::SyncRepos;
using Args = std::vector<std::string>;

TEST(MergeActionArgs, Table) {
  struct Case {
    const char* state;
    const char* action;
    std::optional<Args> want;
  } cases[] = {
      {"merge", "abort", Args{"merge", "--abort"}},
      {"merge", "continue", Args{"commit", "--no-edit"}},
      {"rebase", "abort", Args{"rebase", "--abort"}},
      {"rebase", "continue", Args{"rebase", "--continue"}},
      {"cherry-pick", "abort", Args{"cherry-pick", "--abort"}},
      {"cherry-pick", "continue", Args{"cherry-pick", "--continue"}},
      {"revert", "abort", Args{"revert", "--abort"}},
      {"revert", "continue", Args{"revert", "--continue"}},
      {"clean", "abort", std::nullopt},
      {"clean", "continue", std::nullopt},
      {"merge", "restart", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeActionArgs(c.state, c.action), c.want) << c.state << " " << c.action;
  }
}

TEST(RebasePlan, RefusalsInOrder) {
  const std::string h = "abcd1234";
  struct Case {
    std::vector<RebaseStep> steps;
    const char* want;
  } cases[] = {
      {{}, "a rebase plan needs at least one commit"},
      {{{h, "fixup", ""}}, "the first commit in the plan has nothing to squash into"},
      {{{h, "squash", ""}, {"zz", "Pick", ""}},
       "the first commit in the plan has nothing to squash into"},
      {{{h, "pick", ""}, {h, "Pick", ""}}, "unknown rebase action Pick"},
      {{{"abc", "Pick", ""}}, "unknown rebase action Pick"},
      {{{"abc", "pick", ""}}, "hash must be a commit hash"},
      {{{std::string(41, 'a'), "pick", ""}}, "hash must be a commit hash"},
      {{{"xyz1", "pick", ""}}, "hash must be a commit hash"},
      {{{h, "reword", "  "}}, "reword needs a new message"},
      {{{h, "reword", "two\nlines"}}, "a reworded message must be a single line"},
      {{{h, "drop", ""}}, "a plan cannot drop every commit"},
      {{{h, "drop", ""}, {h, "drop", ""}}, "a plan cannot drop every commit"},
  };
  for (const auto& c : cases) {
    auto plan = rebasePlan(c.steps);
    ASSERT_FALSE(plan) << c.want;
    EXPECT_TRUE(base::isInputErr(plan.error()));
    EXPECT_EQ(plan.error().message(), c.want);
  }
}

TEST(RebasePlan, InstructionLines) {
  auto plan = rebasePlan({{" ABCD1234 ", "pick", ""},
                          {"bbbb", "squash", ""},
                          {"cccc", "fixup", ""},
                          {"dddd", "reword", "  it's   \"new\" "},
                          {"eeee", "drop", ""}});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(*plan,
            "pick abcd1234\n"
            "squash bbbb\n"
            "fixup cccc\n"
            "pick dddd\n"
            "exec git commit --amend -m 'it'\\''s   \"new\"'\n"
            "drop eeee\n");
}

TEST(ShellQuote, Table) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote("$(x) `y`"), "'$(x) `y`'");
}

class Merges : public SyncRepos {
 protected:
  // main and feature change a.txt differently; feature is pushed, so origin/feature exists.
  void divergeOnA(const std::string& featureText = "one\nfeature\n") {
    git("ws/p", {"switch", "-q", "-c", "feature"});
    if (featureText.empty()) {
      git("ws/p", {"rm", "-q", "a.txt"});
      git("ws/p", {"commit", "-q", "-m", "feature drops a"});
    } else {
      commit("ws/p", "a.txt", featureText, "feature edits a");
    }
    git("ws/p", {"push", "-q", "origin", "feature"});
    git("ws/p", {"switch", "-q", "main"});
    commit("ws/p", "a.txt", "one\nmain\n", "main edits a");
  }
};

TEST_F(Merges, ActionsAndRefusals) {
  auto clean = call("POST", "merge", R"({"action":"abort","ref":"-bad"})");
  EXPECT_EQ(clean.code, 409);
  EXPECT_EQ(
      clean.raw,
      R"({"error":"nothing_in_progress","output":"no merge or rebase in progress","state":"clean"})"
      "\n");
  auto restart = call("POST", "merge", R"({"action":"restart"})");
  EXPECT_EQ(restart.raw, R"({"error":"bad_request","message":"action must be continue or abort"})"
                         "\n");
  auto mode = call("POST", "merge", R"({"ref":"main","mode":"squash"})");
  EXPECT_EQ(mode.raw, R"({"error":"bad_request","message":"mode must be merge or rebase"})"
                      "\n");
  auto ref = call("POST", "merge", R"({"ref":"-x"})");
  EXPECT_EQ(ref.code, 400);
  EXPECT_EQ(ref.body["message"], "ref must be a plain git ref (no leading dash, no whitespace)");
  auto junk = call("POST", "merge", "");
  EXPECT_EQ(junk.raw, R"({"error":"bad_request","message":"invalid JSON body"})"
                      "\n");
  auto missing = call("POST", "merge", R"({"ref":"nothing"})");
  EXPECT_EQ(missing.code, 409);
  EXPECT_EQ(missing.body["error"], "merge_failed");
  EXPECT_EQ(missing.body["state"], "clean");
  EXPECT_EQ(server_->Busy(), 0);
}

TEST_F(Merges, RemoteBranchConflictSidesResolveAndContinue) {
  divergeOnA();
  // Only the remote-tracking name is left to name the incoming side.
  git("ws/p", {"branch", "-q", "-D", "feature"});
  auto merge = call("POST", "merge", R"({"ref":"origin/feature"})");
  ASSERT_EQ(merge.code, 409) << merge.raw;
  EXPECT_EQ(merge.body["error"], "merge_conflict");
  EXPECT_EQ(merge.body["state"], "merge");
  EXPECT_EQ(merge.body["conflicts"], list({"a.txt"}));

  auto sides = call("GET", "conflict?path=a.txt");
  ASSERT_EQ(sides.code, 200) << sides.raw;
  EXPECT_EQ(sides.body["path"], "a.txt");
  EXPECT_EQ(sides.body["base"], "one\ntwo\n");
  EXPECT_EQ(sides.body["ours"], "one\nmain\n");
  EXPECT_EQ(sides.body["theirs"], "one\nfeature\n");
  EXPECT_NE(sides.body["merged"].get<std::string>().find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(sides.body["oursLabel"], "main");
  EXPECT_EQ(sides.body["theirsLabel"], "origin/feature");

  write("ws/p/b.txt", "b\n");
  auto notConflicted = call("GET", "conflict?path=b.txt");
  EXPECT_EQ(notConflicted.raw, R"({"error":"not_found","message":"b.txt is not in conflict"})"
                               "\n");
  EXPECT_EQ(call("GET", "conflict?path=.git/config").code, 400);
  EXPECT_EQ(call("GET", "conflict").code, 400);

  auto resolved = call("POST", "resolve", R"({"path":"a.txt","take":"theirs"})");
  ASSERT_EQ(resolved.code, 200) << resolved.raw;
  EXPECT_EQ(resolved.raw, R"({"conflicts":[],"state":"merge"})"
                          "\n");
  auto cont = call("POST", "merge", R"({"action":"continue"})");
  ASSERT_EQ(cont.code, 200) << cont.raw;
  EXPECT_EQ(cont.body["state"], "clean");
  auto text = base::fs::readFile(dir_ + "/a.txt");
  EXPECT_EQ(text.value_or(""), "one\nfeature\n");
  EXPECT_EQ(base::trim(git("ws/p", {"rev-list", "--count", "--merges", "HEAD"})), "1");
  EXPECT_GE(kicks_.load(), 1);
  EXPECT_EQ(server_->Busy(), 0);
}

TEST_F(Merges, RebaseLabelsNameTheNewBaseAndTheUsersCommits) {
  divergeOnA();
  git("ws/p", {"switch", "-q", "feature"});
  auto rebase = call("POST", "merge", R"({"ref":"main","mode":"rebase"})");
  ASSERT_EQ(rebase.code, 409) << rebase.raw;
  EXPECT_EQ(rebase.body["error"], "merge_conflict");
  EXPECT_EQ(rebase.body["state"], "rebase");
  auto sides = call("GET", "conflict?path=a.txt");
  ASSERT_EQ(sides.code, 200) << sides.raw;
  EXPECT_EQ(sides.body["oursLabel"], "onto main");
  EXPECT_EQ(sides.body["theirsLabel"], "your commits (feature)");
  EXPECT_EQ(sides.body["ours"], "one\nmain\n");
  EXPECT_EQ(sides.body["theirs"], "one\nfeature\n");
  auto abort = call("POST", "merge", R"({"action":"abort"})");
  ASSERT_EQ(abort.code, 200) << abort.raw;
  EXPECT_EQ(abort.body["state"], "clean");
}

TEST_F(Merges, TheirsDeletedTheFileAndContentResolves) {
  divergeOnA("");
  write("ws/p/b.txt", "b\n");
  auto merge = call("POST", "merge", R"({"ref":"feature"})");
  ASSERT_EQ(merge.code, 409) << merge.raw;
  EXPECT_EQ(merge.body["conflicts"], list({"a.txt"}));
  auto sides = call("GET", "conflict?path=a.txt");
  ASSERT_EQ(sides.code, 200) << sides.raw;
  EXPECT_EQ(sides.body["theirs"], "");

  struct Bad {
    const char* body;
    const char* message;
  } bad[] = {{R"({"path":"a.txt"})", "either take or content is required"},
             {R"({"path":"a.txt","content":null})", "either take or content is required"},
             {R"({"path":"a.txt","take":"mine"})", "take must be ours or theirs"},
             {R"({"path":".git/x","take":"ours"})", "paths under .git/ are off limits"},
             {"[", "invalid JSON body"}};
  for (const auto& b : bad) {
    auto a = call("POST", "resolve", b.body);
    EXPECT_EQ(a.code, 400) << b.body;
    EXPECT_EQ(a.body["message"], b.message) << b.body;
  }

  auto resolved = call("POST", "resolve", R"({"path":"a.txt","take":"theirs"})");
  ASSERT_EQ(resolved.code, 200) << resolved.raw;
  EXPECT_EQ(resolved.body["conflicts"], base::json::Value::array());
  EXPECT_FALSE(base::fs::lstat(dir_ + "/a.txt"));
  EXPECT_EQ(base::trim(git("ws/p", {"ls-files", "a.txt"})), "");

  // Only what git holds as unmerged is resolved, with content or a side: nothing else is written,
  // deleted or staged.
  for (const char* body : {R"({"path":"b.txt","content":""})", R"({"path":"b.txt","take":"ours"})",
                           R"({"path":"a.txt","content":"again"})"}) {
    auto refused = call("POST", "resolve", body);
    EXPECT_EQ(refused.code, 409) << body;
    EXPECT_EQ(refused.body["error"], "resolve_failed") << body;
    std::string path = base::json::parse(body)->at("path").get<std::string>();
    EXPECT_EQ(refused.body["message"], path + " is not in conflict") << body;
  }
  EXPECT_EQ(base::fs::readFile(dir_ + "/b.txt").value_or(""), "b\n");
  EXPECT_FALSE(base::fs::lstat(dir_ + "/a.txt"));
  EXPECT_EQ(base::trim(git("ws/p", {"diff", "--cached", "--name-only", "--", "b.txt"})), "");
}

TEST_F(Merges, EmptyContentResolvesAConflict) {
  divergeOnA();
  auto merge = call("POST", "merge", R"({"ref":"feature"})");
  ASSERT_EQ(merge.code, 409) << merge.raw;
  auto empty = call("POST", "resolve", R"({"path":"a.txt","content":""})");
  ASSERT_EQ(empty.code, 200) << empty.raw;
  EXPECT_EQ(empty.body["conflicts"], base::json::Value::array());
  EXPECT_EQ(base::fs::readFile(dir_ + "/a.txt").value_or("x"), "");
  EXPECT_EQ(base::trim(git("ws/p", {"diff", "--cached", "--name-only", "--", "a.txt"})), "a.txt");
}

// A folder swapped for a link to a folder outside while its conflicts are viewed and resolved:
// nothing outside is read, written or deleted, whatever the timing.
TEST_F(Merges, AFolderSwappedForALinkKeepsResolveAndViewInside) {
  commit("ws/p", "d/f.txt", "base\n", "f");
  commit("ws/p", "d/g.txt", "base\n", "g");
  git("ws/p", {"switch", "-q", "-c", "feature"});
  commit("ws/p", "d/f.txt", "feature\n", "feature edits f");
  git("ws/p", {"rm", "-q", "d/g.txt"});
  git("ws/p", {"commit", "-q", "-m", "feature drops g"});
  git("ws/p", {"switch", "-q", "main"});
  commit("ws/p", "d/f.txt", "main\n", "main edits f");
  commit("ws/p", "d/g.txt", "main\n", "main edits g");
  auto merge = call("POST", "merge", R"({"ref":"feature"})");
  ASSERT_EQ(merge.code, 409) << merge.raw;
  ASSERT_EQ(merge.body["conflicts"], list({"d/f.txt", "d/g.txt"}));

  const std::string out = root_ + "/out";
  ASSERT_TRUE(base::fs::makeDirAll(out));
  ASSERT_TRUE(base::fs::symlink(out, dir_ + "/alt"));
  std::atomic<int> outsideReads{0};
  auto reset = [&] {
    for (const char* f : {"/f.txt", "/g.txt"}) {
      ASSERT_TRUE(base::fs::writeFileAtomic(out + f, "OUTSIDE", 0644));
    }
  };
  auto resolver = [&] {
    // Puts both paths back in conflict, in the index only, so every round resolves again.
    (void)gitTry("ws/p", {"update-index", "--unresolve", "d/f.txt", "d/g.txt"});
    (void)call("POST", "resolve", R"({"path":"d/f.txt","content":"written"})");
    (void)call("POST", "resolve", R"({"path":"d/g.txt","take":"theirs"})");
  };
  auto viewer = [&] {
    auto sides = call("GET", "conflict?path=d/f.txt");
    if (sides.raw.find("OUTSIDE") != std::string::npos) ++outsideReads;
  };
  int rounds = 0;
  testsupport::whileSwapping(
      dir_ + "/d", dir_ + "/alt", reset, {resolver, viewer},
      [&] {
        auto left = base::fs::readDir(out);
        ASSERT_TRUE(left);
        ASSERT_EQ(left->size(), 2u) << "a write landed outside";
        for (const char* f : {"/f.txt", "/g.txt"}) {
          EXPECT_EQ(base::fs::readFile(out + f).value_or(""), "OUTSIDE") << f;
        }
      },
      rounds);
  EXPECT_GT(rounds, 0);
  EXPECT_EQ(outsideReads.load(), 0);
}

class Rebases : public SyncRepos {
 protected:
  void SetUp() override {
    SyncRepos::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A temporary folder whose name holds a blank and a quote.
    tmp_ = root_ + "/tmp dir 'q\"";
    ASSERT_TRUE(base::fs::makeDirAll(tmp_));
    env_.set("TMPDIR", tmp_);
    base_ = head("ws/p");
    for (int i = 1; i <= 4; ++i) {
      commit("ws/p", "f" + std::to_string(i) + ".txt", "x\n", "c" + std::to_string(i));
      hashes_.push_back(head("ws/p"));
    }
  }
  void expectNoTodoFile() {
    auto entries = base::fs::readDir(tmp_);
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) ADD_FAILURE() << "left behind: " << e.name;
  }
  std::string subjects() { return git("ws/p", {"log", "--format=%s", base_ + "..HEAD"}); }
  std::string plan(std::vector<std::pair<std::string, std::string>> steps,
                   const std::string& reword = "") {
    base::json::Value p = base::json::Value::array();
    for (const auto& [hash, action] : steps) {
      base::json::Value s = {{"hash", hash}, {"action", action}};
      if (action == "reword") s["message"] = reword;
      p.push_back(s);
    }
    base::json::Value body = {{"base", base_}, {"plan", p}};
    return base::json::encode(body);
  }
  std::string tmp_;
  std::string base_;
  std::vector<std::string> hashes_;
};

TEST_F(Rebases, SquashRewordAndDropGiveTheExpectedHistory) {
  auto a = call("POST", "rebase",
                plan({{hashes_[0], "pick"},
                      {hashes_[1], "squash"},
                      {hashes_[2], "reword"},
                      {hashes_[3], "drop"}},
                     "it's \"new\""));
  ASSERT_EQ(a.code, 200) << a.raw;
  EXPECT_EQ(a.body["state"], "clean");
  EXPECT_EQ(subjects(), "it's \"new\"\nc1\n");
  std::string squashed = git("ws/p", {"log", "-1", "--format=%B", "HEAD~1"});
  EXPECT_TRUE(squashed.starts_with("c1\n")) << squashed;
  EXPECT_NE(squashed.find("c2"), std::string::npos) << squashed;
  EXPECT_TRUE(base::fs::lstat(dir_ + "/f3.txt"));
  EXPECT_FALSE(base::fs::lstat(dir_ + "/f4.txt"));
  EXPECT_EQ(kicks_.load(), 1);
  EXPECT_EQ(server_->Busy(), 0);
  expectNoTodoFile();
}

TEST_F(Rebases, ConflictStopsAndLeavesNoTodoFile) {
  // c2 and c4 both touch f2.txt once c4 is made to: reordering them conflicts.
  commit("ws/p", "f2.txt", "changed\n", "c5");
  std::string c5 = head("ws/p");
  auto a = call("POST", "rebase", plan({{c5, "pick"}, {hashes_[0], "pick"}, {hashes_[1], "pick"}}));
  ASSERT_EQ(a.code, 409) << a.raw;
  EXPECT_EQ(a.body["error"], "rebase_conflict");
  EXPECT_EQ(a.body["state"], "rebase");
  EXPECT_FALSE(a.body["conflicts"].empty());
  expectNoTodoFile();
  EXPECT_EQ(call("POST", "merge", R"({"action":"abort"})").code, 200);
  EXPECT_EQ(server_->Busy(), 0);
}

TEST_F(Rebases, FailureWithoutConflictsAndInputRefusalsMakeNoFile) {
  auto bad = call("POST", "rebase", plan({{"deadbeef", "pick"}}));
  EXPECT_EQ(bad.code, 409) << bad.raw;
  EXPECT_EQ(bad.body["error"], "rebase_failed");
  EXPECT_EQ(bad.body["conflicts"], base::json::Value::array());
  expectNoTodoFile();
  EXPECT_EQ(call("POST", "rebase", "{\"base\":").raw,
            R"({"error":"bad_request","message":"invalid JSON body"})"
            "\n");
  base_ = "-x";
  auto dash = call("POST", "rebase", plan({{hashes_[0], "pick"}}));
  EXPECT_EQ(dash.code, 400);
  EXPECT_EQ(dash.body["message"], "ref must be a plain git ref (no leading dash, no whitespace)");
  base_ = "HEAD~4";
  auto drop = call("POST", "rebase", plan({{hashes_[0], "drop"}}));
  EXPECT_EQ(drop.raw, R"({"error":"bad_request","message":"a plan cannot drop every commit"})"
                      "\n");
  expectNoTodoFile();
  EXPECT_EQ(server_->Busy(), 0);
}

}  // namespace git_merge_test
}  // namespace runner::httpapi
