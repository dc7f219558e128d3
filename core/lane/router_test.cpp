#include "core/lane/router.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace core::lane {
namespace {

using base::json::Value;

// A lane that answers fixed outputs and counts its runs.
class FixedLane : public port::Lane {
 public:
  FixedLane(std::string language, port::Values outputs)
      : language_(std::move(language)), outputs_(std::move(outputs)) {}
  std::string Language() const override { return language_; }
  base::Result<port::Values> Run(const base::Context&, const model::BlockDef&,
                                 const port::Values&) override {
    ++runs;
    return outputs_;
  }
  int runs = 0;

 private:
  std::string language_;
  port::Values outputs_;
};

class FailingLane : public port::Lane {
 public:
  std::string Language() const override { return "shell"; }
  base::Result<port::Values> Run(const base::Context&, const model::BlockDef&,
                                 const port::Values&) override {
    return base::fail(base::Error(base::kTimeout, "the command ran out of time"));
  }
};

class Executor : public port::ClassExecutor {
 public:
  explicit Executor(std::string lane) : lane_(std::move(lane)) {}
  std::string Lane() const override { return lane_; }
  base::Result<port::Values> Run(const base::Context&, const model::BlockDef&,
                                 const port::Values&) override {
    return port::Values{};
  }

 private:
  std::string lane_;
};

model::Port port(std::string name, bool required = false) {
  return model::Port{std::move(name), "text", required, {}, {}};
}

model::BlockDef shellBlock() {
  model::BlockDef def;
  def.ID = "greet";
  def.Language = "shell";
  def.Inputs = std::vector<model::Port>{port("who", true), port("tone")};
  def.Outputs = std::vector<model::Port>{port("text"), port("mood")};
  return def;
}

TEST(Router, RegistersOneLanePerLanguage) {
  auto first = std::make_shared<FixedLane>("shell", port::Values{});
  Router r;
  ASSERT_TRUE(r.Register(first));
  auto second = r.Register(std::make_shared<FixedLane>("shell", port::Values{}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), R"(execution lane already registered: "shell")");
  EXPECT_TRUE(second.error().is(ErrLaneRegistered));
  auto wrapped = base::wrapf(second.error(), "lane setup: {}");
  EXPECT_TRUE(wrapped.is(ErrLaneRegistered));
  EXPECT_FALSE(wrapped.is(ErrLaneNotFound));

  auto nil = r.Register(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "execution lane adapter is nil");

  // The first lane is still the one that runs.
  model::BlockDef def = shellBlock();
  def.Outputs.reset();
  ASSERT_TRUE(r.Run({}, def, {{"who", "x"}}));
  EXPECT_EQ(first->runs, 1);
  EXPECT_EQ(r.Languages(), std::vector<std::string>{"shell"});
}

TEST(Router, NewStopsAtTheFirstFailure) {
  auto ok = New({std::make_shared<FixedLane>("shell", port::Values{}),
                 std::make_shared<FixedLane>("python", port::Values{})});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->Languages(), (std::vector<std::string>{"python", "shell"}));

  auto twice = New({std::make_shared<FixedLane>("shell", port::Values{}),
                    std::make_shared<FixedLane>("shell", port::Values{})});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(ErrLaneRegistered));
  EXPECT_TRUE(twice.error().message().starts_with("execution lane already registered"));
}

TEST(Router, MissingLaneIsTold) {
  auto r = New({std::make_shared<FixedLane>("shell", port::Values{})});
  ASSERT_TRUE(r);
  model::BlockDef def;
  def.ID = "b";
  auto run = (*r)->Run({}, def, {});
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().is(ErrLaneNotFound));
  EXPECT_EQ(run.error().message(), R"(execution lane not found: "")");
  EXPECT_TRUE(run.error().message().ends_with(R"("")"));
}

TEST(Router, ChecksPortsOnTheWayInAndOut) {
  struct Case {
    std::string name;
    port::Values inputs;
    port::Values outputs;
    std::string want;  // empty: the run succeeds
    bool laneRuns;
  };
  const std::vector<Case> cases = {
      {"all declared", {{"who", "a"}, {"tone", "b"}}, {{"text", "t"}, {"mood", Value()}}, "", true},
      {"a required input given as null counts as given",
       {{"who", Value()}},
       {{"text", "t"}, {"mood", "m"}},
       "",
       true},
      {"required input missing",
       {{"tone", "b"}},
       {{"text", "t"}, {"mood", "m"}},
       R"(block greet missing required input "who")",
       false},
      {"undeclared input",
       {{"tone", "b"}, {"volume", 3}},
       {{"text", "t"}, {"mood", "m"}},
       R"(block greet received undeclared input "volume")",
       false},
      {"a declared output missing, though not required",
       {{"who", "a"}},
       {{"text", "t"}},
       R"(block greet produced no declared output "mood")",
       true},
      {"an extra output",
       {{"who", "a"}},
       {{"text", "t"}, {"mood", "m"}, {"debug", true}},
       R"(block greet produced undeclared output "debug")",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lane = std::make_shared<FixedLane>("shell", c.outputs);
    auto r = New({lane});
    ASSERT_TRUE(r);
    auto run = (*r)->Run({}, shellBlock(), c.inputs);
    EXPECT_EQ(lane->runs, c.laneRuns ? 1 : 0);
    if (c.want.empty()) {
      ASSERT_TRUE(run) << run.error().message();
      EXPECT_EQ(*run, c.outputs);
    } else {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error().message(), c.want);
    }
  }
}

TEST(Router, LaneErrorComesBackUnchanged) {
  auto r = New({std::make_shared<FailingLane>()});
  ASSERT_TRUE(r);
  auto run = (*r)->Run({}, shellBlock(), {{"who", "a"}});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "the command ran out of time");
  EXPECT_TRUE(run.error().is(base::kTimeout));
}

// Runs until released, so the test can act on the router while a run is under way.
class BlockingLane : public port::Lane {
 public:
  std::string Language() const override { return "shell"; }
  base::Result<port::Values> Run(const base::Context&, const model::BlockDef&,
                                 const port::Values&) override {
    started.set_value();
    release.get_future().wait();
    return port::Values{};
  }
  std::promise<void> started;
  std::promise<void> release;
};

TEST(Router, RegistersWhileALaneRuns) {
  auto lane = std::make_shared<BlockingLane>();
  auto r = New({lane});
  ASSERT_TRUE(r);
  Router& router = **r;
  model::BlockDef def;
  def.ID = "wait";
  def.Language = "shell";
  auto running = std::async(std::launch::async, [&] { return router.Run({}, def, {}); });
  lane->started.get_future().wait();
  // Would never return if the run held the router's lock.
  EXPECT_TRUE(router.Register(std::make_shared<FixedLane>("python", port::Values{})));
  EXPECT_EQ(router.Languages().size(), 2u);
  lane->release.set_value();
  EXPECT_TRUE(running.get());
}

TEST(ClassRouter, RegistersOffersWithTheirExecutors) {
  auto r = NewClassRouter(Preference{"local", true});
  EXPECT_EQ(r->Preference().Prefer, "local");
  EXPECT_TRUE(r->Preference().DenyEgress);
  EXPECT_EQ(r->Offers(), std::nullopt);

  Offer device{"device", {"llm.infer"}, {"reasoning"}, false, "this machine"};
  auto nil = r->Register(device, nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), R"(lane "device": executor adapter is nil)");

  auto mismatch = r->Register(device, std::make_shared<Executor>("cloud"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            R"(lane offer "device" does not match its adapter "cloud")");
  EXPECT_EQ(r->Offers(), std::nullopt);

  ASSERT_TRUE(r->Register(device, std::make_shared<Executor>("device")));
  Offer again = device;
  again.Egress = true;
  auto dup = r->Register(again, std::make_shared<Executor>("device"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(ErrLaneRegistered));
  EXPECT_EQ(dup.error().message(), R"(execution lane already registered: "device")");

  ASSERT_TRUE(r->Register(Offer{"cloud", {"llm.infer"}, {}, true, "there"},
                          std::make_shared<Executor>("cloud")));
  auto offers = r->Offers();
  ASSERT_TRUE(offers);
  ASSERT_EQ(offers->size(), 2u);
  EXPECT_EQ((*offers)[0].ID, "device");
  EXPECT_FALSE((*offers)[0].Egress);  // the first entry stays
  EXPECT_EQ((*offers)[1].ID, "cloud");

  // Each call gives a copy of its own.
  (*offers)[0].ID = "changed";
  offers->pop_back();
  auto fresh = r->Offers();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 2u);
  EXPECT_EQ((*fresh)[0].ID, "device");
}

}  // namespace
}  // namespace core::lane
