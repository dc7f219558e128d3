#include "runner/internal/httpapi/lanes_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/http/recorder.h"

namespace runner::httpapi {
namespace {

using base::http::ResponseRecorder;
using base::json::Value;
using ::testing::StartsWith;

std::shared_ptr<lanes::Registry> table(const std::string& json) {
  auto c = lanes::ParseConfig(json);
  if (!c) throw std::runtime_error(c.error().message());
  auto r = lanes::Build(*c, [](std::string_view) { return std::string(); });
  if (!r) throw std::runtime_error(r.error().message());
  return *r;
}

const char* kTwoHumans = R"({"name":"desk","lanes":[
  {"id":"b","effects":["human.approval"],"classes":["ops"],"driver":"human","who":"bo"},
  {"id":"a","effects":["human.approval"],"classes":["prod"],"driver":"human","who":"ana"},
  {"id":"cloud","effects":["llm.infer"],"egress":true,"where":"a shared service",
   "driver":"openai-http","endpoint":"https://llm.example/v1","model":"m"}]})";

ResponseRecorder call(LanesHttp& h, void (LanesHttp::*fn)(W&, R&), std::string body = "") {
  base::http::Request r("POST", "/x", {}, std::move(body));
  ResponseRecorder w;
  (h.*fn)(w, r);
  return w;
}

// Waits until the queue lists `n` requests.
void listed(const lanes::Queue& q, size_t n) {
  for (int i = 0; i < 2000 && q.Pending().size() != n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(q.Pending().size(), n);
}

TEST(LanesHttp, UnconfiguredAnswers) {
  LanesHttp none(nullptr, {});
  const std::string lanes503 =
      R"({"error":"lanes_unconfigured","message":"no lanes configured on this runner — set )"
      R"(LANES_FILE or the LOCAL_LLM_*/CLOUD_LLM_* variables"})"
      "\n";
  const std::string approvals503 =
      R"({"error":"approvals_unconfigured","message":"no human lanes configured on this runner )"
      R"(— add a lane with driver \"human\""})"
      "\n";
  for (auto fn : {&LanesHttp::handleLanes, &LanesHttp::handlePrivacyMap}) {
    auto w = call(none, fn);
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(w.body(), lanes503);
  }
  // A table the start could not load is named with its fault instead.
  LanesHttp broken(nullptr, {}, "lane table disabled: LANES_FILE \"/x.json\": bad");
  for (auto fn : {&LanesHttp::handleLanes, &LanesHttp::handlePrivacyMap}) {
    auto w = call(broken, fn);
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(w.body(), R"({"error":"lanes_unconfigured","message":"lane table disabled: )"
                        R"(LANES_FILE \"/x.json\": bad"})"
                        "\n");
  }
  // A table without human lanes: the lane routes work, the approval routes do not.
  auto view = table(R"({"lanes":[{"id":"c","effects":["llm.infer"],"driver":"openai-http",
                        "endpoint":"http://127.0.0.1:1/v1","model":"m"}]})");
  LanesHttp noHumans(view, view->HumanQueues());
  EXPECT_EQ(call(noHumans, &LanesHttp::handleLanes).code(), 200);
  for (auto fn : {&LanesHttp::handleApprovals, &LanesHttp::handleApprovalAnswer}) {
    auto w = call(noHumans, fn, R"({"lane":"c","id":"1","approved":true})");
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(w.body(), approvals503);
  }
}

TEST(LanesHttp, LaneTable) {
  auto view = table(kTwoHumans);
  LanesHttp h(view, view->HumanQueues());
  auto w = call(h, &LanesHttp::handleLanes);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(),
            R"({"name":"desk","prefer":"local","denyEgress":false,"lanes":[)"
            R"({"id":"b","effects":["human.approval"],"classes":["ops"]},)"
            R"({"id":"a","effects":["human.approval"],"classes":["prod"]},)"
            R"({"id":"cloud","effects":["llm.infer"],"egress":true,"where":"a shared service"}]})"
            "\n");
}

TEST(LanesHttp, PrivacyMap) {
  auto view = table(kTwoHumans);
  LanesHttp h(view, view->HumanQueues());
  auto w = call(h, &LanesHttp::handlePrivacyMap,
                R"({"id":"g","blocks":[{"id":"think","side":"effect","unknown":1,)"
                R"("capabilities":[{"effect":"llm.infer"}]}]})");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = *base::json::parse(w.body());
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["block"], "think");
  EXPECT_EQ(v[0]["status"], "leaves");
  EXPECT_EQ(v[0]["where"], Value::array({"a shared service"}));

  EXPECT_EQ(call(h, &LanesHttp::handlePrivacyMap, R"({"id":"g"})").body(), "[]\n");

  struct Case {
    std::string name, body;
  };
  for (const auto& tc : std::vector<Case>{
           {"not JSON", "nope"}, {"empty", ""}, {"wrong shape", R"({"blocks":{"id":"x"}})"}}) {
    SCOPED_TRACE(tc.name);
    auto bad = call(h, &LanesHttp::handlePrivacyMap, tc.body);
    EXPECT_EQ(bad.code(), 400);
    auto e = *base::json::parse(bad.body());
    EXPECT_EQ(e["error"], "not_a_graph");
    EXPECT_THAT(e["message"].get<std::string>(), StartsWith("body is not a block graph: "));
  }
  auto big = call(h, &LanesHttp::handlePrivacyMap,
                  R"({"id":"g","root":")" + std::string(kMaxGraphBody, 'x') + R"("})");
  EXPECT_EQ(big.code(), 413);
  EXPECT_EQ(big.body(), R"({"error":"too_large","message":"request body exceeds 8 MiB"})"
                        "\n");
}

TEST(LanesHttp, ApprovalsListedByLaneAndAnswered) {
  auto view = table(kTwoHumans);
  auto queues = view->HumanQueues();
  LanesHttp h(view, queues);
  EXPECT_EQ(call(h, &LanesHttp::handleApprovals).body(), "[]\n");

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto ask = [&, ctx = ctx](const std::string& lane, const std::string& block) {
    lanes::Request req;
    req.lane = lane;
    req.block = block;
    return std::async(std::launch::async,
                      [q = queues.at(lane), ctx, req] { return q->Decide(ctx, req); });
  };
  auto onB = ask("b", "first");
  listed(*queues.at("b"), 1);
  auto onA = ask("a", "second");
  listed(*queues.at("a"), 1);
  auto list = *base::json::parse(call(h, &LanesHttp::handleApprovals).body());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["lane"], "a");
  EXPECT_EQ(list[1]["lane"], "b");

  auto w = call(h, &LanesHttp::handleApprovalAnswer,
                R"({"lane":"b","id":"1","approved":false,"changes":"bump the version first"})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{\"answered\":\"1\"}\n");
  auto d = onB.get();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->approved);
  EXPECT_EQ(d->changes, "bump the version first");

  struct Case {
    std::string name, body;
    int status;
    std::string error, message;  // the message's start
  };
  const std::vector<Case> cases = {
      {"absent verdict", R"({"lane":"a","id":"1","changes":"x"})", 400, "no_verdict",
       "an answer must state approved: true or false — an absent verdict is not a rejection"},
      {"null verdict", R"({"lane":"a","id":"1","approved":null,"changes":"x"})", 400, "no_verdict",
       "an answer must state approved"},
      {"extra key", R"({"lane":"a","id":"1","approved":true,"why":1})", 400, "not_an_answer",
       "body is not an approval answer: json: unknown field \"why\""},
      {"verdict as text", R"({"lane":"a","id":"1","approved":"yes"})", 400, "not_an_answer",
       "body is not an approval answer: "},
      {"not JSON", "{", 400, "not_an_answer", "body is not an approval answer: "},
      {"unknown lane", R"({"lane":"zed","id":"1","approved":true})", 404, "unknown_lane",
       "no human lane named zed"},
      {"answered before", R"({"lane":"b","id":"1","approved":true})", 404, "unknown_approval",
       "no approval is waiting under id \"1\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto bad = call(h, &LanesHttp::handleApprovalAnswer, tc.body);
    EXPECT_EQ(bad.code(), tc.status);
    auto e = *base::json::parse(bad.body());
    EXPECT_EQ(e["error"], tc.error);
    EXPECT_THAT(e["message"].get<std::string>(), StartsWith(tc.message));
  }

  // Member names match letter case aside.
  w = call(h, &LanesHttp::handleApprovalAnswer, R"({"Lane":"a","ID":"1","Approved":true})");
  EXPECT_EQ(w.code(), 200) << w.body();
  EXPECT_TRUE(onA.get()->approved);
  cancel();
}

}  // namespace
}  // namespace runner::httpapi
