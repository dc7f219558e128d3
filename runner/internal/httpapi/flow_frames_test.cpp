#include "runner/internal/httpapi/flow_frames.h"

#include <gtest/gtest.h>

#include <string>

namespace runner::httpapi {
namespace {

// A frame maker that counts its calls.
struct Maker {
  int calls = 0;
  size_t size = 0;
  FlowFrames::Make make() {
    return [this] {
      ++calls;
      return std::pair<std::string, bool>(std::string(size, 'f'), false);
    };
  }
};

TEST(FlowFrames, FollowersOfARunShareOneFrameUntilItsStateMovesOn) {
  auto frames = FlowFrames::make();
  int run = 0;
  frames->join(&run);
  frames->join(&run);
  Maker m{0, 100};
  auto a = frames->take(&run, 3, false, m.make(), nullptr);
  auto b = frames->take(&run, 2, false, m.make(), nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(m.calls, 1);
  EXPECT_EQ(a->bytes, b->bytes);
  EXPECT_EQ(b->upTo, 3);
  // Further along, or stopped: a new frame.
  auto c = frames->take(&run, 4, false, m.make(), nullptr);
  auto d = frames->take(&run, 4, true, m.make(), nullptr);
  EXPECT_EQ(m.calls, 3);
  EXPECT_TRUE(d->gone);
  EXPECT_EQ(frames->held(), 300u);
  a.reset();
  b.reset();
  c.reset();
  EXPECT_EQ(frames->held(), 100u);  // the kept one
  frames->leave(&run);
  EXPECT_EQ(frames->held(), 100u);
  frames->leave(&run);
  d.reset();
  EXPECT_EQ(frames->held(), 0u);
  // A run nobody follows gets nothing.
  EXPECT_FALSE(frames->take(&run, 1, false, m.make(), nullptr));
}

TEST(FlowFrames, ANewFrameWaitsWhileTheBudgetIsSpentAndOneAloneAlwaysGoes) {
  auto frames = FlowFrames::make(1000);
  int one = 0, two = 0;
  frames->join(&one);
  frames->join(&two);
  Maker big{0, 700};
  auto first = frames->take(&one, 1, false, big.make(), nullptr);
  ASSERT_TRUE(first);
  // The other run's first frame is of no known size yet; its next must wait.
  Maker small{0, 600};
  auto second = frames->take(&two, 1, false, small.make(), nullptr);
  ASSERT_TRUE(second);
  EXPECT_FALSE(frames->take(&two, 2, false, small.make(), nullptr));
  EXPECT_EQ(small.calls, 1);
  // A run's own kept frame makes way for its next one.
  EXPECT_FALSE(frames->take(&one, 2, false, big.make(), nullptr));
  first.reset();
  frames->leave(&one);
  EXPECT_EQ(frames->held(), 600u);
  auto third = frames->take(&two, 2, false, small.make(), nullptr);
  ASSERT_TRUE(third);
  EXPECT_EQ(small.calls, 2);
  second.reset();
  third.reset();
  frames->leave(&two);
  EXPECT_EQ(frames->held(), 0u);

  // Larger than the budget, and alone: it goes.
  frames->join(&one);
  Maker huge{0, 1500};
  EXPECT_TRUE(frames->take(&one, 1, false, huge.make(), nullptr));
  frames->leave(&one);
}

}  // namespace
}  // namespace runner::httpapi
