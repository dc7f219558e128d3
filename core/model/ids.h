#pragma once

// Block ids to their places in a list of blocks, in one flat table: a graph of many blocks looks
// its references up without a node per id, and a short id is compared inside the table instead
// of at the block it came from.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace core::model {

class IDIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  // Room for `expected` ids before the table grows.
  explicit IDIndex(size_t expected = 0);

  // Adds the id at `place` unless it is there already, and gives the place it has now: the first
  // place added for an id stays. An id longer than kInline bytes is not copied, so its text must
  // outlive the index.
  size_t insert(std::string_view id, size_t place);
  // The place of the id, or npos.
  size_t find(std::string_view id) const;
  size_t size() const { return count_; }

  // The calls above, with the id's hash as hashOf gives it. A caller that knows the ids it will
  // insert or look up next asks for their slots first: a large graph's table is beyond the caches,
  // and each look-up would otherwise wait for its slot in turn.
  static uint64_t hashOf(std::string_view id);
  void prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }
  size_t insert(std::string_view id, uint64_t hash, size_t place);
  size_t find(std::string_view id, uint64_t hash) const;

  static constexpr size_t kInline = 16;

 private:
  // A slot never straddles two cache lines.
  struct alignas(32) Slot {
    uint64_t hash = 0;  // 0 marks an empty slot
    uint32_t place = 0;
    uint32_t size = 0;
    union {
      char bytes[kInline] = {};
      const char* text;
    };
    std::string_view key() const { return {size <= kInline ? bytes : text, size}; }
  };

  size_t slotOf(uint64_t hash, std::string_view id) const;
  void grow();

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace core::model
