#include "runner/internal/media/files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace runner::media {
namespace {

TEST(ResolvePath, InsideTheRootOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"  a/clip.mp4 ", "/w/a/clip.mp4"},
      {"a//./b/../clip.mp4", "/w/a/clip.mp4"},
      {"/w/a/clip.mp4", "/w/a/clip.mp4"},
      {"/w", "/w"},
      {"/w/../w/x", "/w/x"},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"../etc/passwd", std::nullopt},
      {"a/../../x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"/wx/clip.mp4", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvePath("/w", c.text), c.want) << c.text;
}

}  // namespace
}  // namespace runner::media
