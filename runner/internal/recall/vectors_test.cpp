#include "runner/internal/recall/vectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace runner::recall {
namespace {

TEST(Vectors, RowsAreNormalisedPaddedAndCut) {
  auto v = NewVectors(3, {{3, 4}, {1, 2, 2, 9}, {0, 0, 0}});
  ASSERT_EQ(v->Len(), 3);
  EXPECT_EQ(v->Dim(), 3);
  auto r0 = v->row(0);
  EXPECT_FLOAT_EQ(r0[0], 0.6f);
  EXPECT_FLOAT_EQ(r0[1], 0.8f);
  EXPECT_FLOAT_EQ(r0[2], 0.0f);
  auto r1 = v->row(1);
  EXPECT_FLOAT_EQ(r1[0], 1.0f / 3);
  EXPECT_FLOAT_EQ(r1[2], 2.0f / 3);
  for (float f : v->row(2)) EXPECT_EQ(f, 0.0f);
  EXPECT_EQ(NewVectors(0, {{1}})->Len(), 0);
}

TEST(Vectors, SearchOrdersByScoreThenRow) {
  auto v = NewVectors(2, {{0, 1}, {1, 0}, {1, 0}, {1, 1}});
  auto hits = v->Search(std::vector<float>{2, 0}, 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].Index, 1);
  EXPECT_EQ(hits[1].Index, 2);
  EXPECT_FLOAT_EQ(hits[0].Score, 1.0f);
  EXPECT_EQ(hits[2].Index, 3);
  EXPECT_TRUE(v->Search(std::vector<float>{1, 0}, 0).empty());

  auto zero = v->Search(std::vector<float>{0, 0}, 10);
  ASSERT_EQ(zero.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(zero[static_cast<size_t>(i)].Index, i);
    EXPECT_EQ(zero[static_cast<size_t>(i)].Score, 0.0f);
  }
}

TEST(Vectors, EncodeAndReadBack) {
  auto v = NewVectors(2, {{1, 0}, {0, -1}});
  std::string bytes;
  ASSERT_TRUE(v->Encode([&](std::string_view b) -> base::Status {
    bytes.append(b);
    return {};
  }));
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));  // 1.0f little-endian
  auto back = ReadVectors(bytes, 2);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Len(), 2);
  EXPECT_EQ(back->row(1)[1], -1.0f);

  auto failing = v->Encode(
      [](std::string_view) -> base::Status { return base::fail(base::Error("disk full")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "write vectors: disk full");
}

TEST(Vectors, ReadRefusesBadShapes) {
  auto dim0 = ReadVectors("", 0);
  ASSERT_FALSE(dim0);
  EXPECT_EQ(dim0.error().message(), "vectors: dim is 0");
  auto odd = ReadVectors(std::string(9, '\0'), 2);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "vectors file is 9 bytes, not a multiple of dim 2");
  auto none = ReadVectors("", 4);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Len(), 0);
}

}  // namespace
}  // namespace runner::recall
