#include "desktop/src/updater/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/src/updater/test_release.h"
#include "tests/support/tempdir.h"

namespace desktop::updater {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

TEST(Package, HoldsExactlyTheTwoPrograms) {
  auto ok = read_package(testing::make_package({{"vemora", "P"}, {"fh-runner", "R"}}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->program, "P");
  EXPECT_EQ(ok->runner, "R");

  struct Case {
    std::map<std::string, std::string> files;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"vemora", "P"}}, "the package has no fh-runner"},
      {{{"fh-runner", "R"}}, "the package has no vemora"},
      {{{"vemora", "P"}, {"fh-runner", "R"}, {"notes.txt", "n"}},
       "the package holds an unexpected entry \"notes.txt\""},
      {{{"vemora", "P"}, {"fh-runner", "R"}, {"../fh-runner", "n"}},
       "the package holds an unexpected entry \"../fh-runner\""},
  };
  for (const auto& c : cases) {
    auto r = read_package(testing::make_package(c.files));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto garbage = read_package("not an archive at all");
  ASSERT_FALSE(garbage);
}

TEST(Package, InstallReplacesBothProgramsAndLeavesNothingBeside) {
  testsupport::TempDir tmp;
  fs::path program = fs::path(tmp.path()) / "bin" / "vemora";
  put(program, "old program");
  put(program.parent_path() / "fh-runner", "old runner");
  ASSERT_TRUE(install_package({"new program", "new runner"}, program));
  EXPECT_EQ(slurp(program), "new program");
  EXPECT_EQ(slurp(program.parent_path() / "fh-runner"), "new runner");
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(program.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

TEST(Package, AProgramThatCannotBeReplacedLeavesBothOldOnes) {
  testsupport::TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "bin";
  fs::path program = dir / "vemora";
  // A folder with content cannot be renamed over.
  put(program / "keep", "k");
  put(dir / "fh-runner", "old runner");
  auto r = install_package({"new program", "new runner"}, program);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("cannot replace " + program.string()), std::string::npos)
      << r.error().message();
  EXPECT_EQ(slurp(dir / "fh-runner"), "old runner");
  EXPECT_EQ(slurp(program / "keep"), "k");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace desktop::updater
