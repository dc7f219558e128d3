#include "runner/internal/workspace/root_entries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"

namespace runner::workspace {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const base::Result<std::vector<base::fs::DirEntry>>& r) {
  std::vector<std::string> out;
  if (r) {
    for (const auto& e : *r) out.push_back(e.name + (e.type == base::fs::Type::kDir ? "/" : ""));
  }
  return out;
}

// Every change to the folder shows at the next read, exactly as a fresh read of it gives.
TEST(RootEntries, EveryChangeShowsAtTheNextRead) {
  std::string tmpl = (fs::temp_directory_path() / "root-entries-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const fs::path root = dir / "root";
  fs::create_directory(root);
  auto touch = [](const fs::path& p) { std::fclose(std::fopen(p.c_str(), "w")); };
  RootEntries kept;
  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"nothing", [] {}},
      {"a file", [&] { touch(root / "a"); }},
      {"a folder", [&] { fs::create_directory(root / "b"); }},
      {"nothing again", [] {}},
      {"a link", [&] { fs::create_directory_symlink(dir, root / "c"); }},
      {"the link retargeted by rename",
       [&] {
         fs::create_symlink(root / "a", dir / "tmp-link");
         fs::rename(dir / "tmp-link", root / "c");
       }},
      {"renamed inside", [&] { fs::rename(root / "b", root / "b2"); }},
      {"moved out", [&] { fs::rename(root / "b2", dir / "out"); }},
      {"moved in", [&] { fs::rename(dir / "out", root / "in"); }},
      {"removed", [&] { fs::remove(root / "a"); }},
      {"a change inside an entry is not the folder's", [&] { touch(root / "in" / "deep"); }},
      {"the folder removed", [&] { fs::remove_all(root); }},
      {"the folder made again",
       [&] {
         fs::create_directory(root);
         touch(root / "z");
       }},
      {"the folder moved away and another put there",
       [&] {
         fs::rename(root, dir / "old");
         fs::create_directory(root);
         touch(root / "new");
       }},
      {"a file in the old folder", [&] { touch(dir / "old" / "stale"); }},
      {"the folder replaced by a link",
       [&] {
         fs::remove_all(root);
         fs::create_directory_symlink(dir / "old", root);
       }},
      {"a file behind the link", [&] { touch(dir / "old" / "behind"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    auto fresh = base::fs::readDir(root.string());
    auto got = kept.read(root.string());
    EXPECT_EQ(got.has_value(), fresh.has_value());
    EXPECT_EQ(names(got), names(fresh));
    // Twice: the second answer is the kept one.
    EXPECT_EQ(names(kept.read(root.string())), names(fresh));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace runner::workspace
