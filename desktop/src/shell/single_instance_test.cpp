#include "desktop/src/shell/single_instance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "desktop/src/shell/test_util.h"

namespace desktop::shell {
namespace {

using testing::TempDir;

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<InstanceMessage> got;
  SingleInstance::Handler handler() {
    return [this](InstanceMessage m) {
      std::lock_guard lock(mu);
      got.push_back(std::move(m));
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

TEST(SingleInstance, ALaterStartHandsItsArgumentsToTheFirst) {
  TempDir tmp;
  Inbox inbox;
  auto first =
      SingleInstance::start(tmp.path(), "com.test.app", {{"vemora"}, "/"}, inbox.handler());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->primary);
  EXPECT_FALSE(first->handedOff);

  InstanceMessage mine{{"vemora", "--palette", "vemora://auth?code=1"}, "/work/here"};
  auto second = SingleInstance::start(tmp.path(), "com.test.app", mine, {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->handedOff);
  EXPECT_FALSE(second->primary);
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.got[0].args, mine.args);
  EXPECT_EQ(inbox.got[0].cwd, "/work/here");

  // Once the first is gone, the next start is first again, whatever it left behind.
  first->primary.reset();
  auto third = SingleInstance::start(tmp.path(), "com.test.app", mine, {});
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(third->primary);
}

TEST(SingleInstance, MessagesOnTheWire) {
  InstanceMessage m{{"a", "b\nc", "\xFF"}, "/x"};
  auto back = SingleInstance::decode(SingleInstance::encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args[1], "b\nc");
  EXPECT_EQ(back->cwd, "/x");
  for (const char* bad : {"", "{}", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})",
                          R"({"args":[]})", "[]"}) {
    EXPECT_FALSE(SingleInstance::decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace desktop::shell
