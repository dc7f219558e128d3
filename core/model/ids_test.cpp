#include "core/model/ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::model {
namespace {

TEST(IDIndexTest, FirstPlaceOfEachIDStays) {
  // Short ids sit in the table, long ones are only pointed at; "" is an id like any other.
  const std::vector<std::string> ids = {"a",
                                        "",
                                        "b9999",
                                        "sixteen-bytes-id",
                                        "seventeen-bytes-i",
                                        "a-rather-long-block-id-0001",
                                        "a-rather-long-block-id-0002",
                                        "a",
                                        "a-rather-long-block-id-0001",
                                        "",
                                        "sixteen-bytes-id"};
  IDIndex index;
  std::vector<size_t> places;
  for (size_t i = 0; i < ids.size(); ++i) places.push_back(index.insert(ids[i], i));
  EXPECT_EQ(places, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 0, 5, 1, 3}));
  EXPECT_EQ(index.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(index.find(ids[i]), i) << ids[i];
  for (std::string_view missing :
       {"A", "b999", "a-rather-long-block-id-0003", "sixteen-bytes-i", "seventeen-bytes-id"}) {
    EXPECT_EQ(index.find(missing), IDIndex::npos) << missing;
  }
}

TEST(IDIndexTest, GrowsPastWhatWasExpected) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i)
    ids.push_back((i % 2 ? "block-with-a-long-name-" : "b") + std::to_string(i));
  IDIndex index(10);
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(index.insert(ids[i], i), i);
  EXPECT_EQ(index.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(index.find(ids[i]), i) << ids[i];
  EXPECT_EQ(index.find("b5000"), IDIndex::npos);
}

}  // namespace
}  // namespace core::model
