#include "runner/internal/workspace/laneport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"

namespace runner::workspace {
namespace {

// A listener on 127.0.0.1 at the first free port from `from` on (the system's pick when 0);
// closed with the object.
struct HeldPort {
  base::UniqueFd fd;
  int port = 0;
  explicit HeldPort(int from = 0) {
    for (int p = from; p == from || (from != 0 && p < from + 1000); ++p) {
      fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(p));
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd.get(), 1) == 0) {
        socklen_t n = sizeof a;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        return;
      }
      fd.reset();
    }
  }
};

class LanePortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "laneport.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = *base::fs::realPath(tmpl);
    m_.Root = base::fs::join(dir_, "root");
    ASSERT_TRUE(base::fs::makeDirAll(m_.Root));
    m_.lanePortProbe = [this](int port) {
      probed_.push_back(port);
      return !busy_.contains(port);
    };
  }
  void TearDown() override { (void)base::fs::removeAll(dir_); }
  // A folder whose ".git" is a file, as in a linked worktree.
  std::string worktree(const std::string& name, int base = 0) {
    std::string d = base::fs::join(dir_, name);
    EXPECT_TRUE(base::fs::makeDirAll(d));
    EXPECT_TRUE(base::fs::writeFileAtomic(base::fs::join(d, ".git"), "gitdir: /x\n", 0644));
    if (base != 0) setBase(d, std::to_string(base));
    return d;
  }
  void setBase(const std::string& d, const std::string& json) {
    EXPECT_TRUE(base::fs::makeDirAll(base::fs::join(d, ".vemora")));
    EXPECT_TRUE(base::fs::writeFileAtomic(base::fs::join(d, ".vemora", "lane.json"),
                                          "{\"port\": " + json + "}", 0644));
  }
  std::string portsFile() const { return base::fs::join(m_.Root, ".lane", "ports.json"); }

  std::string dir_;
  Manager m_;
  std::set<int> busy_;
  std::vector<int> probed_;
};

TEST_F(LanePortTest, NotAWorktreeGetsNothingAndTouchesNothing) {
  std::string main = base::fs::join(dir_, "main");
  ASSERT_TRUE(base::fs::makeDirAll(base::fs::join(main, ".git")));
  std::string plain = base::fs::join(dir_, "plain");
  ASSERT_TRUE(base::fs::makeDirAll(plain));
  EXPECT_EQ(LanePort(m_, main), 0);
  EXPECT_EQ(LanePort(m_, plain), 0);
  EXPECT_EQ(LanePort(m_, ""), 0);
  EXPECT_FALSE(base::fs::stat(portsFile()));
  EXPECT_TRUE(probed_.empty());
}

TEST_F(LanePortTest, AssignsInOrderAndKeepsAcrossRestarts) {
  std::string a = worktree("a"), b = worktree("b");
  EXPECT_EQ(LanePort(m_, a), 5301);
  EXPECT_EQ(LanePort(m_, b), 5302);
  // A later runner reads the same file; a stored port is not probed again.
  probed_.clear();
  busy_ = {5301};
  Manager again{m_.Root};
  EXPECT_EQ(LanePort(again, a), 5301);
  EXPECT_EQ(LanePort(again, base::fs::join(dir_, "b", ".", "")), 5302);
  EXPECT_TRUE(probed_.empty());
  EXPECT_EQ(lanePortOf(again, a), 5301);

  auto file = readLanePorts(m_);
  EXPECT_EQ(file.ports, (std::map<std::string, int>{{a, 5301}, {b, 5302}}));
  EXPECT_FALSE(file.at.empty());
  auto raw = base::fs::readFile(portsFile());
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->starts_with("{\"ports\":{"));
  EXPECT_FALSE(raw->ends_with("\n"));

  EXPECT_TRUE(forgetLanePort(m_, a));
  EXPECT_EQ(lanePortOf(m_, a), 0);
  std::string c = worktree("c");
  EXPECT_EQ(LanePort(m_, c), 5303);  // 5301 is busy now
  busy_.clear();
  EXPECT_EQ(LanePort(m_, worktree("d")), 5301);  // freed by the removal
}

TEST_F(LanePortTest, SkipsBusyPorts) {
  busy_ = {5301};
  EXPECT_EQ(LanePort(m_, worktree("a")), 5302);
}

TEST_F(LanePortTest, BaseFromProject) {
  struct Case {
    std::string json;
    int want;
  };
  std::vector<Case> cases = {{"8000", 8001},     {"80", 5301}, {"70000", 5301}, {"65000", 65001},
                             {"\"8000\"", 5301}, {"0", 5301},  {"1024", 1025}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    (void)base::fs::removeAll(base::fs::join(m_.Root, ".lane"));
    std::string d = worktree("w" + std::to_string(i++));
    setBase(d, c.json);
    EXPECT_EQ(lanePortBaseOf(d) + 1, c.want);
    EXPECT_EQ(LanePort(m_, d), c.want);
  }
  std::string broken = worktree("broken");
  ASSERT_TRUE(base::fs::makeDirAll(base::fs::join(broken, ".vemora")));
  ASSERT_TRUE(base::fs::writeFileAtomic(base::fs::join(broken, ".vemora", "lane.json"), "{", 0644));
  EXPECT_EQ(lanePortBaseOf(broken), kLanePortBase);
}

TEST_F(LanePortTest, FullRangeGivesZeroAndWritesNothing) {
  for (int p = 5301; p <= 5340; ++p) busy_.insert(p);
  std::string a = worktree("a");
  EXPECT_EQ(LanePort(m_, a), 0);
  EXPECT_FALSE(base::fs::stat(portsFile()));
  EXPECT_EQ(probed_.size(), 40u);
}

TEST_F(LanePortTest, MalformedFileReadsAsEmpty) {
  ASSERT_TRUE(base::fs::makeDirAll(base::fs::join(m_.Root, ".lane")));
  for (std::string bad : {"not json", "[]", R"({"ports": {"/x": "5301"}})", R"({"ports": null})"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(base::fs::writeFileAtomic(portsFile(), bad, 0644));
    EXPECT_TRUE(readLanePorts(m_).ports.empty());
  }
  ASSERT_TRUE(base::fs::writeFileAtomic(portsFile(), "garbage", 0644));
  std::string a = worktree("a");
  EXPECT_EQ(LanePort(m_, a), 5301);
  EXPECT_EQ(readLanePorts(m_).ports, (std::map<std::string, int>{{a, 5301}}));
}

TEST_F(LanePortTest, ConcurrentWorktreesGetDistinctPorts) {
  std::vector<std::string> dirs;
  for (int i = 0; i < 8; ++i) dirs.push_back(worktree("t" + std::to_string(i)));
  std::vector<int> got(dirs.size());
  {
    std::vector<std::jthread> ts;
    for (size_t i = 0; i < dirs.size(); ++i)
      ts.emplace_back([&, i] { got[i] = LanePort(m_, dirs[i]); });
  }
  std::set<int> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), dirs.size());
  EXPECT_FALSE(unique.contains(0));
}

TEST_F(LanePortTest, RealProbeSkipsAHeldPort) {
  m_.lanePortProbe = probeLoopbackPort;
  // Inside the range a lane base may take, wherever the system's own picks lie.
  HeldPort held(20000 + ::getpid() % 20000);
  ASSERT_GT(held.port, 0);
  EXPECT_FALSE(probeLoopbackPort(held.port));
  std::string a = worktree("a", held.port - 1);
  int got = LanePort(m_, a);
  EXPECT_NE(got, held.port);
  EXPECT_GT(got, held.port);
}

TEST(LanePortKey, MissingTailJoinsTheResolvedHead) {
  std::string tmpl = ::testing::TempDir() + "lanekey.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string real = *base::fs::realPath(tmpl);
  std::string link = real + "-link";
  ASSERT_TRUE(base::fs::symlink(real, link));
  EXPECT_EQ(lanePortKey(link + "/gone/deeper"), real + "/gone/deeper");
  EXPECT_EQ(lanePortKey(link), real);
  (void)::unlink(link.c_str());
  (void)base::fs::removeAll(real);
}

}  // namespace
}  // namespace runner::workspace
