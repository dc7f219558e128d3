#include "runner/internal/terminal/handover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/fs.h"

namespace runner::terminal {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "handover-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Handover, NoStateCases) {
  TempDir dir;
  for (const std::string& value : {std::string(), (dir.path / "absent.json").string(),
                                   (dir.path / "no/such/x.json").string()}) {
    auto h = TakeHandoff(envOf({{"VEM_HANDOVER_STATE", value}}));
    ASSERT_FALSE(h) << value;
    EXPECT_TRUE(h.error().is(kNoHandover)) << value;
  }
}

TEST(Handover, VersionOneIsTakenAndRemoved) {
  TempDir dir;
  std::string path = (dir.path / "state.json").string();
  ASSERT_TRUE(base::fs::writeFileAtomic(
      path,
      R"({"Version":1,"addr":"127.0.0.1:7681","sessions":[{"sid":"a","scope":"w","cmd":"shell",)"
      R"("started":"2026-01-02T03:04:05Z","pid":12,"fd":5,"tail":"aGk=","extra":true}]})"));
  auto h = TakeHandoff(envOf({{"VEM_HANDOVER_STATE", path}}));
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->version, 1);
  EXPECT_EQ(h->addr, "127.0.0.1:7681");
  ASSERT_EQ(h->sessions.size(), 1u);
  EXPECT_EQ(h->sessions[0].tail, "hi");
  EXPECT_EQ(h->sessions[0].pid, 12);
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(base::fs::writeFileAtomic(path, R"({"version":1,"sessions":[]})"));
  h = LoadHandoff(path);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->sessions.empty());
  EXPECT_FALSE(fs::exists(path));
}

TEST(Handover, UnusableFilesAreSetAside) {
  struct Case {
    std::string body;
    std::string message;  // empty: any decoding error
  };
  const Case cases[] = {
      {R"({"version":2,"sessions":[]})", "handover state v2, this build speaks v1"},
      {R"({"sessions":[]})", "handover state v0, this build speaks v1"},
      {"not json", ""},
      {R"({"version":"1"})", ""},
      {R"({"version":1,"sessions":[{"tail":"***"}]})", ""},
      {R"({"version":1,"sessions":{}})", ""},
  };
  TempDir dir;
  std::string path = (dir.path / "state.json").string();
  for (const auto& c : cases) {
    ASSERT_TRUE(base::fs::writeFileAtomic(path + ".bad", "earlier"));
    ASSERT_TRUE(base::fs::writeFileAtomic(path, c.body));
    auto h = TakeHandoff(envOf({{"VEM_HANDOVER_STATE", path}}));
    ASSERT_FALSE(h) << c.body;
    EXPECT_FALSE(h.error().is(kNoHandover)) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(h.error().message(), c.message);
    }
    EXPECT_FALSE(fs::exists(path)) << c.body;
    auto moved = base::fs::readFile(path + ".bad");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, c.body);
  }
}

TEST(Handover, UnreadableFileIsLeftAlone) {
  TempDir dir;
  auto h = TakeHandoff(envOf({{"VEM_HANDOVER_STATE", dir.path.string()}}));
  ASSERT_FALSE(h);
  EXPECT_FALSE(h.error().is(kNoHandover));
  EXPECT_TRUE(fs::is_directory(dir.path));
  EXPECT_FALSE(fs::exists(dir.path.string() + ".bad"));
}

}  // namespace
}  // namespace runner::terminal
