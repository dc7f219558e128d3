#include "runner/cmd/fh-runner/logroll.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/fd.h"
#include "tests/support/tempdir.h"

namespace fhrunner {
namespace {

using testsupport::TempDir;

std::string readLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void makeSparse(const std::string& path, int64_t size) {
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(ftruncate(fd.get(), size), 0);
}

std::optional<int64_t> sizeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_size;
}

TEST(RollBigLog, OnlyPastTheLimit) {
  struct Case {
    int64_t size;
    bool rolled;
  } cases[] = {{0, false},
               {kRollSize - 1, false},
               {kRollSize, false},
               {kRollSize + 1, true},
               {kRollSize * 2, true}};
  for (const auto& c : cases) {
    TempDir tmp;
    std::string path = tmp / "r.log";
    makeSparse(path, c.size);
    std::ofstream(path + ".1") << "older";
    rollBigLog(path);
    if (c.rolled) {
      EXPECT_EQ(sizeOf(path), std::nullopt) << c.size;
      EXPECT_EQ(sizeOf(path + ".1"), c.size) << c.size;
    } else {
      EXPECT_EQ(sizeOf(path), c.size) << c.size;
      EXPECT_EQ(readLog(path + ".1"), "older") << c.size;
    }
  }
}

TEST(RollBigLog, MissingFileOrFolderIsLeftAlone) {
  TempDir tmp;
  rollBigLog(tmp / "none.log");
  EXPECT_FALSE(std::filesystem::exists(tmp / "none.log.1"));
  std::filesystem::create_directory(tmp / "dir.log");
  rollBigLog(tmp / "dir.log");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "dir.log"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "dir.log.1"));
}

TEST(RedirectOutput, EmptyPathChangesNothing) {
  auto undo = redirectOutput("");
  ASSERT_TRUE(undo.has_value());
  (*undo)();
}

TEST(RedirectOutput, SwitchesBothStreamsAndUndoPutsThemBack) {
  TempDir tmp;
  std::string path = tmp / "a/b/out.log";
  struct stat before1 {
  }, before2{}, after1{}, after2{};
  ASSERT_EQ(fstat(1, &before1), 0);
  ASSERT_EQ(fstat(2, &before2), 0);

  std::string err;
  {
    auto undo = redirectOutput(path);
    if (!undo) {
      err = undo.error().message();
    } else {
      // Nothing may print here: both streams go to the file until undo.
      [[maybe_unused]] ssize_t a = write(1, "to out\n", 7);
      [[maybe_unused]] ssize_t b = write(2, "to err\n", 7);
      (*undo)();
      (*undo)();  // a second undo is harmless
    }
  }
  ASSERT_EQ(err, "");
  ASSERT_EQ(fstat(1, &after1), 0);
  ASSERT_EQ(fstat(2, &after2), 0);
  EXPECT_EQ(before1.st_ino, after1.st_ino);
  EXPECT_EQ(before1.st_dev, after1.st_dev);
  EXPECT_EQ(before2.st_ino, after2.st_ino);
  EXPECT_EQ(readLog(path), "to out\nto err\n");
}

TEST(RedirectOutput, AppendsToWhatIsThere) {
  TempDir tmp;
  std::string path = tmp / "out.log";
  std::ofstream(path) << "earlier\n";
  auto undo = redirectOutput(path);
  ASSERT_TRUE(undo.has_value());
  [[maybe_unused]] ssize_t n = write(1, "later\n", 6);
  (*undo)();
  EXPECT_EQ(readLog(path), "earlier\nlater\n");
}

TEST(RedirectOutput, TheLogIsTheRunnersUsersOnly) {
  TempDir tmp;
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  // Made new, whatever the umask allows.
  mode_t old = umask(0);
  std::string fresh = tmp / "fresh.log";
  auto undo = redirectOutput(fresh);
  umask(old);
  ASSERT_TRUE(undo.has_value());
  (*undo)();
  EXPECT_EQ(mode(fresh), 0600u);
  // Left readable by an older run, and rolled over.
  std::string kept = tmp / "kept.log";
  makeSparse(kept, kRollSize + 1);
  ASSERT_EQ(chmod(kept.c_str(), 0644), 0);
  undo = redirectOutput(kept);
  ASSERT_TRUE(undo.has_value());
  (*undo)();
  EXPECT_EQ(mode(kept), 0600u);
  EXPECT_EQ(mode(kept + ".1"), 0600u);
  // Readable by others and still small: made owner-only all the same.
  ASSERT_EQ(chmod(kept.c_str(), 0644), 0);
  undo = redirectOutput(kept);
  ASSERT_TRUE(undo.has_value());
  (*undo)();
  EXPECT_EQ(mode(kept), 0600u);
}

TEST(RedirectOutput, Failures) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  std::filesystem::create_directory(tmp / "dir");
  struct Case {
    std::string path, want;
  } cases[] = {
      {tmp / "file/sub/out.log", "mkdir " + (tmp / "file") + ": Not a directory"},
      {tmp / "file/out.log", "mkdir " + (tmp / "file") + ": Not a directory"},
      {tmp / "dir", "open " + (tmp / "dir") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto undo = redirectOutput(c.path);
    ASSERT_FALSE(undo.has_value()) << c.path;
    EXPECT_EQ(undo.error().message(), c.want);
  }
}

}  // namespace
}  // namespace fhrunner
