#include "base/large_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace base {
namespace {

TEST(LargeMemory, SmallRequestsUseTheHeapLargeOnesAlignedMappingsGivenBack) {
  struct Case {
    size_t bytes;
    size_t mapped;  // what largeBytesMapped grows by
  } cases[] = {
      {1, 0},
      {4096, 0},
      {kLargeBytes - 1, 0},
      {kLargeBytes, kLargeBytes},
      {kLargeBytes + 1, 2 * kLargeBytes},
      {3 * kLargeBytes + 5, 4 * kLargeBytes},
  };
  for (const auto& c : cases) {
    const size_t before = largeBytesMapped();
    auto* p = static_cast<unsigned char*>(allocateLarge(c.bytes));
    ASSERT_NE(p, nullptr) << c.bytes;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u) << c.bytes;
    if (c.mapped > 0) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kLargeBytes, 0u) << c.bytes;
    }
    EXPECT_EQ(largeBytesMapped() - before, c.mapped) << c.bytes;
    if (c.mapped > 0) {
      // A fresh mapping: zero throughout.
      std::vector<unsigned char> zero(c.bytes, 0);
      EXPECT_EQ(std::memcmp(p, zero.data(), c.bytes), 0) << c.bytes;
    }
    // Every byte asked for is there, the last one included.
    std::memset(p, 0xab, c.bytes);
    EXPECT_EQ(p[c.bytes - 1], 0xab) << c.bytes;
#if defined(__SANITIZE_ADDRESS__)
    // Past the request is out of bounds, though the mapping goes on.
    if (c.mapped > c.bytes) {
      EXPECT_TRUE(__asan_address_is_poisoned(p + c.bytes)) << c.bytes;
    }
#endif
    freeLarge(p, c.bytes);
    EXPECT_EQ(largeBytesMapped(), before) << c.bytes;
  }
}

TEST(LargeMemory, AMappingGivenBackInPiecesIsGivenBackWhole) {
  const size_t before = largeBytesMapped();
  auto* p = static_cast<char*>(allocateLarge(4 * kLargeBytes));
  std::memset(p, 1, 4 * kLargeBytes);
  // The middle two first, as one part; then the others apart.
  freeLarge(p + kLargeBytes, 2 * kLargeBytes);
  EXPECT_EQ(largeBytesMapped() - before, 2 * kLargeBytes);
  p[0] = 2;
  p[3 * kLargeBytes] = 3;
  EXPECT_EQ(p[0] + p[3 * kLargeBytes], 5);
  freeLarge(p + 3 * kLargeBytes, kLargeBytes);
  freeLarge(p, kLargeBytes);
  EXPECT_EQ(largeBytesMapped(), before);
}

TEST(LargeMemory, AVectorGrowsAcrossTheThresholdKeepingItsElements) {
  const size_t before = largeBytesMapped();
  {
    std::vector<uint64_t, LargeAllocator<uint64_t>> v;
    const uint64_t n = 3 * kLargeBytes / sizeof(uint64_t);
    for (uint64_t i = 0; i < n; ++i) v.push_back(i * 7);
    EXPECT_GE(largeBytesMapped() - before, n * sizeof(uint64_t));
    for (uint64_t i = 0; i < n; i += 4097) ASSERT_EQ(v[i], i * 7) << i;
    EXPECT_EQ(v.back(), (n - 1) * 7);
  }
  EXPECT_EQ(largeBytesMapped(), before);
}

TEST(LargeMemory, ABufferMovesItsMemoryAndFreesItOnce) {
  const size_t before = largeBytesMapped();
  {
    LargeBuffer a(kLargeBytes + 10);
    a.get()[kLargeBytes + 9] = 'z';
    LargeBuffer b(std::move(a));
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(b.size(), kLargeBytes + 10);
    EXPECT_EQ(b.get()[kLargeBytes + 9], 'z');
    LargeBuffer c(16);
    c = std::move(b);
    EXPECT_EQ(c.get()[kLargeBytes + 9], 'z');
    EXPECT_EQ(largeBytesMapped() - before, 2 * kLargeBytes);
  }
  EXPECT_EQ(largeBytesMapped(), before);
}

}  // namespace
}  // namespace base
