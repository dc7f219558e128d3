// Restore, stash, branches, tags, cherry-pick and revert over the server's routes and real
// repositories, and the checks of their inputs.

#include "runner/internal/gitops/git_extras.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/fs_beneath.h"
#include "base/strings.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/git_sync_fixture_test.h"
#include "tests/support/link_swap.h"

namespace runner::httpapi {

using runner::gitops::parseStashList;
using runner::gitops::stashPushArgs;
using runner::gitops::validBranchName;
using runner::gitops::validHash;
using runner::gitops::validStashRef;

namespace git_extras_test {

using syncfixture::SyncRepos;
using Args = std::vector<std::string>;

TEST(ExtrasValidators, Table) {
  struct Case {
    const char* in;
    bool stashOK;
    bool hashOK;
  } cases[] = {
      {"stash@{0}", true, false},
      {"stash@{12}", true, false},
      {"stash@{}", false, false},
      {"1", false, false},
      {"stash@{x}", false, false},
      {"stash@{1} ", false, false},
      {"abc", false, false},
      {"abcd", false, true},
      {"ABCD", false, false},
      {"0123456789abcdef0123456789abcdef01234567", false, true},
      {"0123456789abcdef0123456789abcdef012345678", false, false},
  };
  for (const auto& c : cases) {
    auto s = validStashRef(c.in);
    EXPECT_EQ(s.has_value(), c.stashOK) << c.in;
    if (!s) {
      EXPECT_EQ(s.error().message(), "ref must look like stash@{0}");
    }
    auto h = validHash(c.in);
    EXPECT_EQ(h.has_value(), c.hashOK) << c.in;
    if (!h) {
      EXPECT_EQ(h.error().message(), "hash must be a commit hash");
      EXPECT_TRUE(base::isInputErr(h.error()));
    }
  }
}

TEST(StashList, Parse) {
  auto got = parseStashList(
      "stash@{0}\x1f"
      "1700000000\x1fOn main: wip\x1f more\n"
      "broken line\n"
      "stash@{1}\x1fnope\x1f"
      "WIP on main\n\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ref, "stash@{0}");
  EXPECT_EQ(got[0].at, 1700000000);
  EXPECT_EQ(got[0].msg, "On main: wip\x1f more");
  EXPECT_EQ(got[1].at, 0);
  EXPECT_FALSE(toJSON(got[1]).contains("at"));
  EXPECT_TRUE(parseStashList("").empty());
}

TEST(StashPushArgs, Table) {
  EXPECT_EQ(stashPushArgs("", true, {}), (Args{"stash", "push", "--include-untracked"}));
  EXPECT_EQ(stashPushArgs("  ", false, {}), (Args{"stash", "push"}));
  EXPECT_EQ(stashPushArgs(" wip ", false, {"a b", "c"}),
            (Args{"stash", "push", "-m", "wip", "--", "a b", "c"}));
}

class Extras : public SyncRepos {};

TEST_F(Extras, BranchNamesGoThroughGitsOwnCheck) {
  base::Context ctx = base::Context::background();
  EXPECT_TRUE(validBranchName(ctx, dir_, "feature/x"));
  auto space = validBranchName(ctx, dir_, "a b");
  ASSERT_FALSE(space);
  EXPECT_EQ(space.error().message(),
            "ref must be a plain git ref (no leading dash, no whitespace)");
  auto dots = validBranchName(ctx, dir_, "a..b");
  ASSERT_FALSE(dots);
  EXPECT_TRUE(base::isInputErr(dots.error()));
  EXPECT_EQ(dots.error().message(), "\"a..b\" is not a valid branch name");
}

TEST_F(Extras, RestoreTrackedUntrackedAndRefusals) {
  write("ws/p/a.txt", "changed\n");
  git("ws/p", {"add", "a.txt"});
  write("ws/p/new.txt", "new\n");
  auto a = call("POST", "restore", R"({"paths":["a.txt","new.txt","ghost.txt"]})");
  ASSERT_EQ(a.code, 200) << a.raw;
  EXPECT_EQ(a.raw, R"({"restored":3})"
                   "\n");
  EXPECT_EQ(base::fs::readFile(dir_ + "/a.txt").value_or(""), "one\ntwo\n");
  EXPECT_FALSE(base::fs::lstat(dir_ + "/new.txt"));
  EXPECT_EQ(base::trim(git("ws/p", {"status", "--porcelain"})), "");
  EXPECT_EQ(kicks_.load(), 1);

  write("ws/p/folder/inside.txt", "x\n");
  auto folder = call("POST", "restore", R"({"paths":["folder"]})");
  EXPECT_EQ(folder.code, 409) << folder.raw;
  EXPECT_EQ(folder.body["error"], "restore_failed");
  EXPECT_TRUE(folder.body["message"].get<std::string>().starts_with("remove ")) << folder.raw;
  EXPECT_TRUE(base::fs::lstat(dir_ + "/folder/inside.txt"));

  const std::string loud = "paths is required — rolling back everything must be said out loud";
  for (const char* body : {"", R"({"paths":[]})", "{}"}) {
    auto bad = call("POST", "restore", body);
    EXPECT_EQ(bad.code, 400) << body;
    EXPECT_EQ(bad.body["message"], loud) << body;
  }
  auto gitPath = call("POST", "restore", R"({"paths":["a.txt",".git/config"]})");
  EXPECT_EQ(gitPath.code, 400);
  EXPECT_EQ(gitPath.body["message"], "paths under .git/ are off limits");
}

// A folder swapped for a link to a folder outside while untracked files in it are rolled back:
// nothing outside is deleted, whatever the timing.
TEST_F(Extras, RestoreOfAFolderSwappedForALinkDeletesNothingOutside) {
  const std::string out = root_ + "/out";
  ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/d"));
  ASSERT_TRUE(base::fs::makeDirAll(out));
  ASSERT_TRUE(base::fs::symlink(out, dir_ + "/alt"));
  auto ws = base::fs::openRoot(dir_);
  ASSERT_TRUE(ws);
  auto reset = [&] { ASSERT_TRUE(base::fs::writeFileAtomic(out + "/u.txt", "OUTSIDE", 0644)); };
  int rounds = 0;
  testsupport::whileSwapping(
      dir_ + "/d", dir_ + "/alt", reset, {[&] {
        // Made beneath, so the test's own write never lands outside either.
        (void)base::fs::openBeneath(ws->get(), "d/u.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        (void)call("POST", "restore", R"({"paths":["d/u.txt"]})");
      }},
      [&] {
        auto left = base::fs::readDir(out);
        ASSERT_TRUE(left);
        ASSERT_EQ(left->size(), 1u);
        EXPECT_EQ(base::fs::readFile(out + "/u.txt").value_or(""), "OUTSIDE");
      },
      rounds);
  EXPECT_GT(rounds, 0);
}

TEST_F(Extras, StashPushListAndAnApplyConflict) {
  auto empty = call("GET", "stash");
  EXPECT_EQ(empty.raw, R"({"stashes":[]})"
                       "\n");
  write("ws/p/a.txt", "stashed\n");
  write("ws/p/untracked.txt", "u\n");
  auto push = call("POST", "stash", R"({"op":"push","message":" wip "})");
  ASSERT_EQ(push.code, 200) << push.raw;
  EXPECT_TRUE(push.body.contains("output"));
  EXPECT_FALSE(base::fs::lstat(dir_ + "/untracked.txt"));
  EXPECT_EQ(kicks_.load(), 1);
  auto listed = call("GET", "stash");
  ASSERT_EQ(listed.code, 200);
  ASSERT_EQ(listed.body["stashes"].size(), 1u);
  EXPECT_EQ(listed.body["stashes"][0]["ref"], "stash@{0}");
  EXPECT_EQ(listed.body["stashes"][0]["msg"], "On main: wip");
  EXPECT_GT(listed.body["stashes"][0]["at"].get<int64_t>(), 0);

  commit("ws/p", "a.txt", "committed\n", "meanwhile");
  auto apply = call("POST", "stash", R"({"op":"apply","ref":"stash@{0}"})");
  EXPECT_EQ(apply.code, 409) << apply.raw;
  EXPECT_EQ(apply.body["error"], "stash_conflict");
  EXPECT_EQ(apply.body["conflicts"], list({"a.txt"}));
  EXPECT_EQ(server_->Busy(), 0);

  struct Bad {
    const char* body;
    const char* message;
  } bad[] = {{R"({"op":"list"})", "op must be push, apply, pop or drop"},
             {R"({"op":"apply","ref":"1"})", "ref must look like stash@{0}"},
             {R"({"op":"drop","ref":"stash@{}"})", "ref must look like stash@{0}"},
             {R"({"op":"push","paths":[".git/x"]})", "paths under .git/ are off limits"},
             {"nope", "invalid JSON body"}};
  for (const auto& b : bad) {
    auto a = call("POST", "stash", b.body);
    EXPECT_EQ(a.code, 400) << b.body;
    EXPECT_EQ(a.body["message"], b.message) << b.body;
  }
  auto drop = call("POST", "stash", R"({"op":"drop","ref":"stash@{5}"})");
  EXPECT_EQ(drop.code, 409) << drop.raw;
  EXPECT_EQ(drop.body["error"], "stash_failed");
}

TEST_F(Extras, StashPushWithoutUntracked) {
  write("ws/p/a.txt", "stashed\n");
  write("ws/p/untracked.txt", "u\n");
  auto push = call("POST", "stash", R"({"op":"push","includeUntracked":false})");
  ASSERT_EQ(push.code, 200) << push.raw;
  EXPECT_TRUE(base::fs::lstat(dir_ + "/untracked.txt"));
  EXPECT_EQ(base::fs::readFile(dir_ + "/a.txt").value_or(""), "one\ntwo\n");
  auto pop = call("POST", "stash", R"({"op":"pop","ref":"stash@{0}"})");
  ASSERT_EQ(pop.code, 200) << pop.raw;
  EXPECT_EQ(base::fs::readFile(dir_ + "/a.txt").value_or(""), "stashed\n");
}

TEST_F(Extras, BranchOperations) {
  struct Case {
    const char* body;
    int code;
    const char* error;
  } cases[] = {
      {R"({"op":"create","name":"topic","ref":" main "})", 200, nullptr},
      {R"({"op":"rename","name":"topic","newName":"topic2"})", 200, nullptr},
      {R"({"op":"track","name":"topic2","upstream":"origin/main"})", 200, nullptr},
      {R"({"op":"delete","name":"topic2"})", 200, nullptr},
      {R"({"op":"create","name":"x","ref":"-bad"})", 400, "bad_request"},
      {R"({"op":"rename","name":"main","newName":"a..b"})", 400, "bad_request"},
      {R"({"op":"delete","name":"nothing"})", 409, "branch_failed"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "branch", c.body);
    EXPECT_EQ(a.code, c.code) << c.body << " " << a.raw;
    if (c.error) {
      EXPECT_EQ(a.body["error"], c.error) << c.body;
      EXPECT_TRUE(a.body.contains("output")) << c.body;
    }
  }
  // An unmerged branch needs force.
  git("ws/p", {"switch", "-q", "-c", "unmerged"});
  commit("ws/p", "u.txt", "u\n", "unmerged work");
  git("ws/p", {"switch", "-q", "main"});
  auto soft = call("POST", "branch", R"({"op":"delete","name":"unmerged"})");
  EXPECT_EQ(soft.code, 409) << soft.raw;
  EXPECT_EQ(soft.body["error"], "branch_failed");
  EXPECT_NE(soft.body["output"].get<std::string>().find("not fully merged"), std::string::npos);
  EXPECT_EQ(call("POST", "branch", R"({"op":"delete","name":"unmerged","force":true})").code, 200);

  auto space = call("POST", "branch", R"({"op":"create","name":"a b"})");
  EXPECT_EQ(space.body["error"], "bad_request");
  EXPECT_EQ(space.body["output"], "ref must be a plain git ref (no leading dash, no whitespace)");
  auto dots = call("POST", "branch", R"({"op":"create","name":"a..b"})");
  EXPECT_EQ(dots.raw, R"({"error":"bad_request","output":"\"a..b\" is not a valid branch name"})"
                      "\n");
  auto move = call("POST", "branch", R"({"op":"move","name":"main"})");
  EXPECT_EQ(move.raw,
            R"({"error":"bad_request","output":"op must be create, delete, rename or track"})"
            "\n");
  auto noName = call("POST", "branch", R"({"op":"create"})");
  EXPECT_EQ(noName.raw, R"({"error":"bad_request","message":"op and name are required"})"
                        "\n");
}

TEST_F(Extras, TagsOfBothKindsAndDeletion) {
  commit("ws/p", "b.txt", "b\n", "second");
  ASSERT_EQ(call("POST", "tag", R"({"name":"v1","message":" release "})").code, 200);
  EXPECT_EQ(base::trim(git("ws/p", {"cat-file", "-t", "v1"})), "tag");
  EXPECT_EQ(base::trim(git("ws/p", {"tag", "-l", "--format=%(contents:subject)", "v1"})),
            "release");
  ASSERT_EQ(call("POST", "tag", R"({"name":"v0","ref":"HEAD~1"})").code, 200);
  EXPECT_EQ(base::trim(git("ws/p", {"cat-file", "-t", "v0"})), "commit");
  EXPECT_EQ(head("ws/p", "v0"), head("ws/p", "HEAD~1"));
  ASSERT_EQ(call("POST", "tag", R"({"name":"v2","ref":"-x"})").code, 200);
  EXPECT_EQ(head("ws/p", "v2"), head("ws/p"));

  auto again = call("POST", "tag", R"({"name":"v1"})");
  EXPECT_EQ(again.code, 409);
  EXPECT_EQ(again.body["error"], "tag_failed");
  auto badName = call("POST", "tag", R"({"name":"v..1"})");
  EXPECT_EQ(badName.raw, R"({"error":"bad_request","output":"\"v..1\" is not a valid tag name"})"
                         "\n");
  EXPECT_EQ(call("POST", "tag", "{}").raw, R"({"error":"bad_request","message":"name is required"})"
                                           "\n");

  EXPECT_EQ(call("DELETE", "tag?name=v1").code, 200);
  EXPECT_FALSE(gitTry("ws/p", {"rev-parse", "--verify", "-q", "refs/tags/v1"}));
  auto noName = call("DELETE", "tag");
  EXPECT_EQ(noName.code, 400);
  EXPECT_EQ(noName.body["message"], "ref must be a plain git ref (no leading dash, no whitespace)");
  auto gone = call("DELETE", "tag?name=v1");
  EXPECT_EQ(gone.code, 409);
  EXPECT_EQ(gone.body["error"], "tag_failed");
}

TEST_F(Extras, CherryPickAndRevertConflicts) {
  git("ws/p", {"switch", "-q", "-c", "side"});
  commit("ws/p", "a.txt", "one\nside\n", "side edit");
  std::string side = head("ws/p");
  git("ws/p", {"switch", "-q", "main"});
  commit("ws/p", "a.txt", "one\nmain\n", "main edit");
  std::string mainEdit = head("ws/p");

  std::string upper = base::upperASCII(side);
  auto pick = call("POST", "cherry-pick", R"({"hash":"  )" + upper + R"(  "})");
  EXPECT_EQ(pick.code, 409) << pick.raw;
  EXPECT_EQ(pick.body["error"], "cherry_pick_conflict");
  EXPECT_EQ(pick.body["state"], "cherry-pick");
  EXPECT_EQ(pick.body["conflicts"], list({"a.txt"}));
  ASSERT_EQ(call("POST", "merge", R"({"action":"abort"})").code, 200);

  commit("ws/p", "a.txt", "one\nlater\n", "later edit");
  auto revert = call("POST", "revert", R"({"hash":")" + mainEdit + R"("})");
  EXPECT_EQ(revert.code, 409) << revert.raw;
  EXPECT_EQ(revert.body["error"], "revert_conflict");
  EXPECT_EQ(revert.body["state"], "revert");
  ASSERT_EQ(call("POST", "merge", R"({"action":"abort"})").code, 200);

  // A clean revert commits without asking for a message.
  std::string later = head("ws/p");
  auto clean = call("POST", "revert", R"({"hash":")" + later + R"("})");
  ASSERT_EQ(clean.code, 200) << clean.raw;
  EXPECT_EQ(base::fs::readFile(dir_ + "/a.txt").value_or(""), "one\nmain\n");

  for (const std::string& h : {std::string("abc"), std::string(41, 'a'), std::string("zzzz")}) {
    auto bad = call("POST", "cherry-pick", R"({"hash":")" + h + R"("})");
    EXPECT_EQ(bad.code, 400) << h;
    EXPECT_EQ(bad.body["message"], "hash must be a commit hash");
  }
  EXPECT_EQ(call("POST", "revert", "").body["message"], "invalid JSON body");
  auto missing = call("POST", "cherry-pick", R"({"hash":"deadbeef"})");
  EXPECT_EQ(missing.code, 409);
  EXPECT_EQ(missing.body["error"], "cherry_pick_failed");
  EXPECT_EQ(server_->Busy(), 0);
}

}  // namespace git_extras_test
}  // namespace runner::httpapi
