#include "runner/internal/journal/fold_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace runner::journal {
namespace {

// More ids than one page of entries holds, so that later pages (mapped apart from the heap) are
// filled, read and looked up too; and the same when a long stretch is expected, from the start
// (every page mapped apart) or after the first ids (whose table is then grown at once).
TEST(FoldIndexTest, ManyIdsKeepTheirFirstPlaceAndTheirLatestLine) {
  constexpr int kIds = 200'000;
  static const char* statuses[] = {"open", "doing", "done"};
  enum class Many { kNotTold, kFromTheStart, kAfterAFew };
  for (Many many : {Many::kNotTold, Many::kFromTheStart, Many::kAfterAFew}) {
    SCOPED_TRACE(static_cast<int>(many));
    FoldIndex index;
    auto note = [&](int id, int64_t offset) {
      std::string name = "ev-" + std::to_string(id);
      index.note(Skimmed{name, "shop", "/home/me/work/shop", "web", "note", statuses[offset % 3]},
                 offset, static_cast<uint32_t>(id % 1000 + 1));
    };
    if (many == Many::kFromTheStart) index.expectMany();
    int64_t offset = 0;
    for (int id = 0; id < kIds; ++id) {
      if (id == 10 && many == Many::kAfterAFew) index.expectMany();
      note(id, offset++);
    }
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
    // Every page but the first is a mapping of its own, which begins on a huge-page boundary; the
    // first too when many were expected before any id.
    if (many == Many::kFromTheStart) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(&index.at(0)) % base::kLargeBytes, 0u);
    }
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
}

// Ids of every length up to past the longest kept in place, and around the size of a page, each
// unlike the others: each is kept whole, and its newer line is taken as its own.
TEST(FoldIndexTest, IdsOfEveryLengthAreKeptWhole) {
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 70; ++n) lengths.push_back(n);
  // Around the size of the pages ids are kept in: one that ends a page, ones that start the
  // next, one longer than a page, and short ones after each.
  constexpr size_t kPage = base::kLargeBytes;
  for (size_t n : {kPage - 100, size_t{200}, kPage, size_t{71}, kPage + 1, 3 * kPage, size_t{72}}) {
    lengths.push_back(n);
  }
  std::vector<std::string> ids;
  for (size_t n : lengths) {
    std::string id;
    for (size_t k = 0; k < n; ++k) id += static_cast<char>('a' + (n + k) % 26);
    ids.push_back(id);
  }
  FoldIndex index;
  int64_t offset = 0;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& id : ids) {
      // A copy that dies once noted, as a block of lines is let go.
      std::string line = id;
      index.note(Skimmed{line, "", "", "web", "note", ""}, offset++, 1);
      line.assign(line.size(), '#');
    }
  }
  index.flush();
  ASSERT_EQ(index.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const FoldIndex::Entry* found = index.find(ids[i]);
    ASSERT_NE(found, nullptr) << ids[i];
    EXPECT_EQ(found, &index.at(i)) << ids[i];
    EXPECT_EQ(found->offset, static_cast<int64_t>(ids.size() + i)) << ids[i];
  }
  EXPECT_EQ(index.find(std::string(5, '#')), nullptr);
}

}  // namespace
}  // namespace runner::journal
