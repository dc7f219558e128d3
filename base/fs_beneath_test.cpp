#include "base/fs_beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace base::fs {
namespace {

class BeneathDir {
 public:
  BeneathDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/beneath_test.XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BeneathDir() { (void)removeAll(path_); }
  std::string operator/(std::string_view rel) const { return join(path_, rel); }

 private:
  std::string path_;
};

// Runs each test once with openat2 and once with the descriptor walk.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    detail::setForceWalk(GetParam());
    ASSERT_TRUE(makeDirAll(d_ / "root/in/deep"));
    ASSERT_TRUE(makeDirAll(d_ / "out"));
    ASSERT_TRUE(writeFileAtomic(d_ / "root/in/f", "inside", 0644));
    ASSERT_TRUE(writeFileAtomic(d_ / "out/secret", "outside", 0644));
    ASSERT_TRUE(symlink("in", d_ / "root/lin"));
    ASSERT_TRUE(symlink("../f", d_ / "root/in/deep/up"));
    ASSERT_TRUE(symlink("../out", d_ / "root/lout"));
    ASSERT_TRUE(symlink(d_ / "out", d_ / "root/labs"));
    ASSERT_TRUE(symlink("lin/deep/../../lout", d_ / "root/lchain"));
    ASSERT_TRUE(symlink("gone", d_ / "root/dangling"));
    auto r = openRoot(d_ / "root");
    ASSERT_TRUE(r) << r.error().message();
    root_ = std::move(*r);
  }
  void TearDown() override { detail::setForceWalk(false); }

  BeneathDir d_;
  Fd root_;
};

TEST_P(Beneath, OpenTable) {
  struct Case {
    std::string rel;
    std::string want;  // the content, or empty when the open must fail
    const ErrorKind* kind = nullptr;
  };
  const std::vector<Case> cases = {
      {"in/f", "inside"},
      {"lin/f", "inside"},
      {"in/deep/up", "inside"},
      {"in/deep/../f", "inside"},
      {"lout/secret", "", &kOutside},
      {"labs/secret", "", &kOutside},
      {"lchain/secret", "", &kOutside},
      {"../out/secret", "", &kOutside},
      {"in/../../out/secret", "", &kOutside},
      {"/etc/hostname", "", &kOutside},
      {"missing/x", "", &kNotExist},
      {"dangling", "", &kNotExist},
      {"in/f/x", "", nullptr},
      {std::string(5000, 'a'), "", &kPathTooLong},
  };
  for (const auto& c : cases) {
    auto fd = openBeneath(root_.get(), c.rel, O_RDONLY);
    if (c.want.empty()) {
      ASSERT_FALSE(fd) << c.rel.substr(0, 40);
      if (c.kind) {
        EXPECT_TRUE(fd.error().is(*c.kind)) << c.rel.substr(0, 40) << ": " << fd.error().message();
      }
      continue;
    }
    ASSERT_TRUE(fd) << c.rel << ": " << fd.error().message();
    auto got = readAll(fd->get());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.rel;
  }
}

TEST_P(Beneath, CreateThroughLinks) {
  auto fd = openBeneath(root_.get(), "lin/new", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_TRUE(lstat(d_ / "root/in/new"));
  // A dangling link is created through, inside.
  auto dfd = openBeneath(root_.get(), "dangling", O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(dfd) << dfd.error().message();
  EXPECT_TRUE(lstat(d_ / "root/gone"));
  auto out = openBeneath(root_.get(), "lout/new", O_WRONLY | O_CREAT, 0644);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(kOutside));
  EXPECT_FALSE(lstat(d_ / "out/new"));
}

TEST_P(Beneath, NoFollowOpensTheLink) {
  auto fd = openBeneath(root_.get(), "lout", O_PATH | O_NOFOLLOW);
  ASSERT_TRUE(fd) << fd.error().message();
  auto info = lstatBeneath(root_.get(), "lout");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->isSymlink());
  auto st = statBeneath(root_.get(), "lin");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isDir());
  EXPECT_FALSE(statBeneath(root_.get(), "lout"));
}

TEST_P(Beneath, MakeDirs) {
  ASSERT_TRUE(makeDirsBeneath(root_.get(), "a/b/c"));
  EXPECT_TRUE(stat(d_ / "root/a/b/c")->isDir());
  ASSERT_TRUE(makeDirsBeneath(root_.get(), "a/b/c"));
  ASSERT_TRUE(makeDirsBeneath(root_.get(), "lin/x/y"));
  EXPECT_TRUE(stat(d_ / "root/in/x/y")->isDir());
  auto out = makeDirsBeneath(root_.get(), "lout/x");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(kOutside));
  EXPECT_FALSE(lstat(d_ / "out/x"));
  auto file = makeDirsBeneath(root_.get(), "in/f/x");
  EXPECT_FALSE(file);
  auto onFile = makeDirsBeneath(root_.get(), "in/f");
  ASSERT_FALSE(onFile);
  EXPECT_TRUE(onFile.error().is(kExist));
}

TEST_P(Beneath, RenameAndRemove) {
  ASSERT_TRUE(renameBeneath(root_.get(), "in/f", "lin/g", true));
  EXPECT_TRUE(lstat(d_ / "root/in/g"));
  ASSERT_TRUE(writeFileAtomic(d_ / "root/h", "h", 0644));
  auto clash = renameBeneath(root_.get(), "h", "in/g", true);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is(kExist));
  auto out = renameBeneath(root_.get(), "h", "lout/h", true);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(kOutside));
  auto in = renameBeneath(root_.get(), "lout/secret", "stolen", true);
  ASSERT_FALSE(in);
  EXPECT_TRUE(lstat(d_ / "out/secret"));

  EXPECT_FALSE(unlinkBeneath(root_.get(), "lout/secret"));
  EXPECT_TRUE(lstat(d_ / "out/secret"));
  // A final link is removed itself, never what it names.
  ASSERT_TRUE(unlinkBeneath(root_.get(), "lout"));
  EXPECT_TRUE(lstat(d_ / "out/secret"));
  EXPECT_FALSE(lstat(d_ / "root/lout"));
  EXPECT_FALSE(rmdirBeneath(root_.get(), "in/deep/.."));
  ASSERT_TRUE(unlinkBeneath(root_.get(), "in/deep/up"));
  ASSERT_TRUE(rmdirBeneath(root_.get(), "lin/deep"));
  EXPECT_FALSE(lstat(d_ / "root/in/deep"));
}

TEST_P(Beneath, ReadFileBeneath) {
  std::string root = d_ / "root";
  EXPECT_EQ(readFileBeneath(root, "lin/f").value_or(""), "inside");
  auto out = readFileBeneath(root, "lout/secret");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(kOutside));
  EXPECT_FALSE(readFileBeneath(root, "in/f", 3));
  ASSERT_EQ(::mkfifo((d_ / "root/fifo").c_str(), 0644), 0);
  EXPECT_FALSE(readFileBeneath(root, "fifo"));
  EXPECT_TRUE(readFileBeneath(root, "missing").error().is(kNotExist));
}

TEST_P(Beneath, AtomicWriteAtStaysInTheOpenedFolder) {
  auto parent = openParentBeneath(root_.get(), "lin/new");
  ASSERT_TRUE(parent) << parent.error().message();
  // The folder moves away after it was opened: the write follows the folder, not the path.
  ASSERT_EQ(::rename((d_ / "root/in").c_str(), (d_ / "root/moved").c_str()), 0);
  ASSERT_TRUE(makeDirAll(d_ / "root/in"));
  mode_t old = ::umask(077);
  auto st = writeFileAtomicAt(parent->dir.get(), parent->name, "fresh", 0644, ".put-");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readFile(d_ / "root/moved/new").value_or(""), "fresh");
  EXPECT_EQ(stat(d_ / "root/moved/new")->mode, 0644u);
  EXPECT_FALSE(lstat(d_ / "root/in/new"));
  ASSERT_TRUE(writeFileAtomicAt(parent->dir.get(), "f", "replaced", 0600, ".put-"));
  EXPECT_EQ(readFile(d_ / "root/moved/f").value_or(""), "replaced");
  EXPECT_EQ(stat(d_ / "root/moved/f")->mode, 0600u);
  EXPECT_EQ(readDir(d_ / "root/moved")->size(), 3u) << "deep, f and new; no temporary file";
}

TEST_P(Beneath, AtomicWriteAtFailureKeepsOldAndRemovesTemp) {
  auto dir = openBeneath(root_.get(), "in", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(dir) << dir.error().message();
  ASSERT_TRUE(writeFileAtomic(d_ / "root/in/deep/keep", "old", 0644));
  // A file cannot be renamed over a folder that holds something.
  auto st = writeFileAtomicAt(dir->get(), "deep", "new", 0644, ".put-");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename deep: ")) << st.error().message();
  EXPECT_EQ(readFile(d_ / "root/in/deep/keep").value_or(""), "old");
  auto entries = readDir(d_ / "root/in");
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_FALSE(e.name.starts_with(".put-")) << e.name;
  for (std::string bad : {"", ".", "..", "deep/keep"}) {
    auto refused = writeFileAtomicAt(dir->get(), bad, "x", 0644, ".put-");
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().is(kOutside)) << bad;
  }
  EXPECT_EQ(readFile(d_ / "root/in/deep/keep").value_or(""), "old");
}

INSTANTIATE_TEST_SUITE_P(Modes, Beneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace base::fs
