#pragma once

// Asking for a block's lists before they are read: a large graph is beyond the caches, and its
// blocks' lists lie apart, where the processor does not look ahead by itself.

#include <cstdint>
#include <optional>
#include <vector>

namespace core::model {

// Always inlined: GCC drops a call of a function whose only effect is a prefetch.
template <typename T>
[[gnu::always_inline]] inline void prefetchList(const std::vector<T>& list) {
  if (list.empty()) return;
  constexpr uintptr_t kLine = 64;
  const auto end = reinterpret_cast<uintptr_t>(list.data() + list.size());
  for (auto p = reinterpret_cast<uintptr_t>(list.data()) & ~(kLine - 1); p < end; p += kLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(p));
  }
}

template <typename T>
[[gnu::always_inline]] inline void prefetchList(const std::optional<std::vector<T>>& list) {
  if (list) prefetchList(*list);
}

}  // namespace core::model
