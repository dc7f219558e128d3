#include "runner/internal/journal/fold_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace runner::journal {
namespace {

// More ids than one page of entries holds, so that later pages (mapped apart from the heap) are
// filled, read and looked up too.
TEST(FoldIndexTest, ManyIdsKeepTheirFirstPlaceAndTheirLatestLine) {
  constexpr int kIds = 200'000;
  static const char* statuses[] = {"open", "doing", "done"};
  FoldIndex index;
  auto note = [&](int id, int64_t offset) {
    std::string name = "ev-" + std::to_string(id);
    index.note(Skimmed{name, "shop", "/home/me/work/shop", "web", "note", statuses[offset % 3]},
               offset, static_cast<uint32_t>(id % 1000 + 1));
  };
  int64_t offset = 0;
  for (int id = 0; id < kIds; ++id) note(id, offset++);
  // Every third id gets a newer line, from the last one back, so the newest lines come in
  // another order than the ids' first ones.
  for (int id = kIds - 1; id >= 0; --id) {
    if (id % 3 == 0) note(id, offset++);
  }
  index.flush();

  ASSERT_EQ(index.size(), static_cast<size_t>(kIds));
  for (int id = 0; id < kIds; ++id) {
    const FoldIndex::Entry& at = index.at(static_cast<size_t>(id));
    const FoldIndex::Entry* found = index.find("ev-" + std::to_string(id));
    ASSERT_EQ(found, &at) << id;
    const int64_t latest = id % 3 == 0 ? kIds + (kIds - 1 - id) / 3 : id;
    ASSERT_EQ(at.offset, latest) << id;
    ASSERT_EQ(at.length, static_cast<uint32_t>(id % 1000 + 1)) << id;
    ASSERT_EQ(index.facets()[at.facet].status, statuses[latest % 3]) << id;
  }
  // Every page but the first is a mapping of its own, which begins on a huge-page boundary.
  size_t pages = 1;
  for (size_t i = 1; i < index.size(); ++i) {
    if (&index.at(i) == &index.at(i - 1) + 1) continue;
    ++pages;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&index.at(i)) % base::kLargeBytes, 0u) << i;
  }
  EXPECT_GE(pages, 3u);
  EXPECT_EQ(index.find("ev-" + std::to_string(kIds)), nullptr);
  EXPECT_EQ(index.find(""), nullptr);
  EXPECT_EQ(index.facets().size(), 3u);
}

}  // namespace
}  // namespace runner::journal
