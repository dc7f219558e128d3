#include "runner/internal/lanes/approvals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/sha256.h"
#include "tests/support/tempdir.h"

namespace runner::lanes {
namespace {

using base::json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string stateText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Request request(std::string lane, std::string block, std::string who, std::string subject) {
  Request r;
  r.lane = std::move(lane);
  r.block = std::move(block);
  r.who = std::move(who);
  r.subject = std::move(subject);
  return r;
}

core::model::Capability need(std::string effect, std::string scope) {
  core::model::Capability c;
  c.Effect = std::move(effect);
  c.Scope = std::move(scope);
  return c;
}

std::vector<std::string> ids(const std::vector<Request>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.id);
  return out;
}

// Waits until the queue lists `n` requests.
void awaitPending(const Queue& q, size_t n) {
  for (int i = 0; i < 2000 && q.Pending().size() != n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(q.Pending().size(), n);
}

// Waits until the file holds `text`; the waiter saves after it is listed.
std::string awaitFile(const std::string& path, const std::string& text) {
  std::string got;
  for (int i = 0; i < 2000; ++i) {
    got = stateText(path);
    if (got.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got;
}

struct Waiter {
  base::Context ctx;
  base::CancelFunc cancel;
  std::future<base::Result<Decision>> result;
};

Waiter wait(Queue& q, Request req) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  Waiter w{ctx, cancel, {}};
  w.result = std::async(std::launch::async, [&q, ctx, req] { return q.Decide(ctx, req); });
  return w;
}

TEST(Queue, IdsRiseAndAnswersReachTheWaiter) {
  auto q = NewQueue();
  auto first = wait(*q, request("desk", "b1", "ana", "release"));
  awaitPending(*q, 1);
  auto second = wait(*q, request("desk", "b2", "", ""));
  awaitPending(*q, 2);
  auto pending = q->Pending();
  EXPECT_THAT(ids(pending), ElementsAre("1", "2"));
  EXPECT_EQ(pending[0].who, "ana");
  EXPECT_EQ(pending[0].subject, "release");
  EXPECT_FALSE(pending[0].orphaned);

  ASSERT_TRUE(q->Answer("2", false, "bump the version first"));
  auto d2 = second.result.get();
  ASSERT_TRUE(d2);
  EXPECT_FALSE(d2->approved);
  EXPECT_EQ(d2->changes, "bump the version first");
  EXPECT_THAT(ids(q->Pending()), ElementsAre("1"));

  ASSERT_TRUE(q->Answer("1", true, ""));
  EXPECT_TRUE(first.result.get()->approved);

  auto again = q->Answer("1", true, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no approval is waiting under id \"1\"");
}

TEST(Queue, CancelledWaiterLeavesThePendingList) {
  auto q = NewQueue();
  auto w = wait(*q, request("desk", "", "", ""));
  awaitPending(*q, 1);
  w.cancel();
  auto d = w.result.get();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(base::kCanceled));
  EXPECT_TRUE(q->Pending().empty());
  auto late = q->Answer("1", true, "");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "no approval is waiting under id \"1\"");
}

// An answer racing the waiter's end either reaches it or is refused; it never hangs.
TEST(Queue, AnswerRacingACancelNeverHangs) {
  auto q = NewQueue();
  int delivered = 0, gone = 0, missed = 0;
  for (int i = 0; i < 200; ++i) {
    auto w = wait(*q, request("desk", "", "", ""));
    awaitPending(*q, 1);
    std::string id = q->Pending()[0].id;
    auto answer = std::async(std::launch::async, [&] { return q->Answer(id, true, ""); });
    w.cancel();
    auto a = answer.get();
    auto d = w.result.get();
    if (a) {
      ++delivered;
      ASSERT_TRUE(d) << "an answer reported delivered must reach the waiter";
    } else if (a.error().message().find("is gone") != std::string::npos) {
      ++gone;
      ASSERT_FALSE(d);
      EXPECT_EQ(a.error().message(),
                "the run waiting under id \"" + id + "\" is gone — the verdict was not delivered");
    } else {
      ++missed;
      ASSERT_FALSE(d);
      EXPECT_EQ(a.error().message(), "no approval is waiting under id \"" + id + "\"");
    }
    ASSERT_TRUE(q->Pending().empty());
  }
  EXPECT_EQ(delivered + gone + missed, 200);
}

TEST(Queue, RestartTurnsOpenRequestsIntoOrphansAndIdsGoOn) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/state/approvals-desk.json";
  std::filesystem::create_directories(dir / "state");
  std::ofstream(path) << R"({"next":7,"open":[{"id":"7","lane":"desk","block":"b7","extra":1},)"
                         R"({"id":"6","lane":"desk","who":"ana","block":"b6","class":"prod"}]})";
  std::vector<std::string> failures;
  auto q = NewPersistentQueue(NewFileQueueStore(path),
                              [&](const base::Error& e) { failures.push_back(e.message()); });
  EXPECT_TRUE(failures.empty());
  auto w = wait(*q, request("desk", "b8", "", ""));
  awaitPending(*q, 3);
  auto pending = q->Pending();
  EXPECT_THAT(ids(pending), ElementsAre("6", "7", "8"));
  EXPECT_TRUE(pending[0].orphaned);
  EXPECT_EQ(pending[0].cls, "prod");
  EXPECT_FALSE(pending[2].orphaned);
  EXPECT_EQ(awaitFile(path, R"("next":8)"),
            R"({"next":8,"open":[{"id":"6","lane":"desk","who":"ana","block":"b6","class":"prod",)"
            R"("subject":"","orphaned":true},{"id":"7","lane":"desk","who":"","block":"b7",)"
            R"("class":"","subject":"","orphaned":true},{"id":"8","lane":"desk","who":"",)"
            R"("block":"b8","class":"","subject":""}]})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto orphan = q->Answer("6", true, "");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(),
            "the run behind approval \"6\" did not survive a runner restart — start it again");
  EXPECT_THAT(ids(q->Pending()), ElementsAre("7", "8"));
  EXPECT_THAT(stateText(path), Not(HasSubstr(R"("id":"6")")));
  auto twice = q->Answer("6", true, "");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "no approval is waiting under id \"6\"");

  ASSERT_TRUE(q->Answer("8", true, ""));
  ASSERT_TRUE(w.result.get());
  EXPECT_EQ(stateText(path), R"({"next":8,"open":[{"id":"7","lane":"desk","who":"","block":"b7",)"
                             R"("class":"","subject":"","orphaned":true}]})");
}

TEST(FileQueueStore, SaveMakesTheFolderAndLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/a/b/approvals-x.json";
  auto store = NewFileQueueStore(path);
  QueueState three;
  three.next = 3;
  ASSERT_TRUE(store->Save(three));
  EXPECT_EQ(stateText(path), R"({"next":3,"open":[]})");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/a/b")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"approvals-x.json"});
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~::umask(::umask(0)));
  auto back = store->Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->next, 3);

  auto missing = NewFileQueueStore(dir / "none.json")->Load();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->next, 0);
  EXPECT_TRUE(missing->open.empty());
}

TEST(FileQueueStore, BrokenStateIsReportedAndKeptAside) {
  testsupport::TempDir dir;
  std::string path = dir / "approvals-desk.json";
  std::ofstream(path) << R"({"next": 4, "open": [)";
  std::vector<std::string> failures;
  auto q = NewPersistentQueue(NewFileQueueStore(path),
                              [&](const base::Error& e) { failures.push_back(e.message()); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], StartsWith("approvals state at " + path + " is unreadable: "));
  EXPECT_EQ(stateText(path + ".bad"), R"({"next": 4, "open": [)");
  EXPECT_TRUE(q->Pending().empty());
  auto w = wait(*q, request("desk", "", "", ""));
  awaitPending(*q, 1);
  EXPECT_EQ(q->Pending()[0].id, "1");
  w.cancel();
  EXPECT_FALSE(w.result.get());
  EXPECT_EQ(stateText(path), R"({"next":1,"open":[]})");
}

TEST(IdLess, NumbersAsNumbersElseBytes) {
  std::vector<std::string> v{"10", "x", "9", "-1", "+3"};
  std::sort(v.begin(), v.end(), idLess);
  EXPECT_THAT(v, ElementsAre("-1", "+3", "9", "10", "x"));
}

TEST(SafeFileName, OneDashPerCharacterAndADigestWhenFolded) {
  struct Case {
    std::string_view id, name;
  } cases[] = {
      {"desk", "desk"},
      {"Review_desk-2", "Review_desk-2"},
      {"review desk/2", "review-desk-2.%s"},
      {"", "lane.%s"},
      {"Ärger_x-1", "-rger_x-1.%s"},
      {"../..", "-----.%s"},
      {"a.b", "a-b.%s"},
      {"a-b", "a-b"},
      {"a/b", "a-b.%s"},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    std::string want(c.name);
    if (auto at = want.find("%s"); at != std::string::npos) {
      want.replace(at, 2, base::sha256Hex(c.id).substr(0, 12));
    }
    EXPECT_EQ(safeFileName(c.id), want) << c.id;
    names.insert(safeFileName(c.id));
  }
  EXPECT_EQ(names.size(), std::size(cases));
}

TEST(DefaultQueuePath, UnderTheHomeFolder) {
  EXPECT_EQ(*DefaultQueuePath("review-desk-2", "/home/ana"),
            "/home/ana/.vemora/approvals-review-desk-2.json");
  EXPECT_EQ(*DefaultQueuePath("review desk/2", "/home/ana"),
            "/home/ana/.vemora/approvals-review-desk-2.54056f79d219.json");
  EXPECT_FALSE(DefaultQueuePath("x", ""));
}

// ---- the human lane ----

class Recorder : public Decider {
 public:
  explicit Recorder(Decision d) : d_(std::move(d)) {}
  base::Result<Decision> Decide(const base::Context&, Request req) override {
    seen = req;
    return d_;
  }
  Request seen;

 private:
  Decision d_;
};

core::model::BlockDef gate() {
  core::model::BlockDef d;
  d.ID = "ship";
  d.Name = "Ship";
  return d;
}

TEST(HumanLane, VerdictBecomesTheOutputs) {
  struct Case {
    std::string name;
    core::port::Values in;
    Decision d;
    std::string approved, changes;
  };
  const std::vector<Case> cases = {
      {"approved", {{"subject", Value("release 1.4")}}, {true, ""}, "release 1.4", ""},
      {"refused",
       {{"subject", Value("release 1.4")}},
       {false, "bump the version first"},
       "",
       "bump the version first"},
      {"no subject", {}, {true, ""}, "", ""},
      {"subject not a text", {{"subject", Value(3)}}, {true, ""}, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rec = std::make_shared<Recorder>(tc.d);
    Human h;
    h.LaneID = "desk";
    h.Who = "ana";
    h.Decide = rec;
    auto out = h.Run(base::Context::background(), gate(), tc.in);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->size(), 2u);
    EXPECT_EQ(out->at("approved"), tc.approved);
    EXPECT_EQ(out->at("changes"), tc.changes);
    EXPECT_EQ(rec->seen.lane, "desk");
    EXPECT_EQ(rec->seen.who, "ana");
    EXPECT_EQ(rec->seen.block, "ship");
    EXPECT_EQ(rec->seen.id, "");
  }
}

TEST(HumanLane, ClassComesFromTheApprovalNeed) {
  auto def = gate();
  def.Capabilities = {need("llm.infer", "class:reasoning"), need("human.approval", "class:prod")};
  auto rec = std::make_shared<Recorder>(Decision{true, ""});
  Human h;
  h.LaneID = "desk";
  h.Decide = rec;
  ASSERT_TRUE(h.Run(base::Context::background(), def, {}));
  EXPECT_EQ(rec->seen.cls, "prod");
  def.Capabilities = {need("human.approval", "")};
  ASSERT_TRUE(h.Run(base::Context::background(), def, {}));
  EXPECT_EQ(rec->seen.cls, "");
}

TEST(HumanLane, WithoutDeciderOrWhenDecidingFails) {
  Human h;
  h.LaneID = "desk";
  auto out = h.Run(base::Context::background(), gate(), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "lane desk: no decider is wired behind this human lane");

  auto q = NewQueue();
  h.Decide = q;
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  out = h.Run(ctx, gate(), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "lane desk: context canceled");
  EXPECT_TRUE(out.error().is(base::kCanceled));
}

TEST(RequestJSON, OrphanedOnlyWhenTrue) {
  Request r = request("l", "b", "w", "s");
  r.id = "1";
  r.cls = "c";
  EXPECT_EQ(base::json::encode(toJSON(r)),
            R"({"id":"1","lane":"l","who":"w","block":"b","class":"c","subject":"s"})");
  r.orphaned = true;
  EXPECT_THAT(base::json::encode(toJSON(r)), HasSubstr(R"("orphaned":true)"));
}

}  // namespace
}  // namespace runner::lanes
