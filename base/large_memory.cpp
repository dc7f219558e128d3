#include "base/large_memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// What a mapping holds past the request is out of bounds, as past a heap block.
#define VEMORA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VEMORA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VEMORA_POISON(p, n) ((void)(p), (void)(n))
#define VEMORA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace base {

namespace {

bool mapped(size_t bytes) { return bytes >= kLargeBytes; }

size_t roundUp(size_t bytes) { return (bytes + kLargeBytes - 1) & ~(kLargeBytes - 1); }

std::atomic<size_t> mappedBytes{0};

}  // namespace

void* allocateLarge(size_t bytes) {
  if (!mapped(bytes)) return ::operator new(bytes);
  if (bytes > PTRDIFF_MAX) throw std::bad_alloc();
  const size_t size = roundUp(bytes);
  // Mapped with room to spare, then cut to a 2 MiB boundary at both ends: a huge page needs
  // one, and mmap alone aligns to a page only.
  const size_t span = size + kLargeBytes;
  void* got = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<uintptr_t>(got);
  const uintptr_t aligned = (start + kLargeBytes - 1) & ~(uintptr_t{kLargeBytes} - 1);
  if (aligned > start) ::munmap(got, aligned - start);
  const uintptr_t end = start + span;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  // Advice only: without huge pages the memory is the same, in small pages.
  (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  mappedBytes.fetch_add(size, std::memory_order_relaxed);
  VEMORA_POISON(reinterpret_cast<char*>(aligned) + bytes, size - bytes);
  return reinterpret_cast<void*>(aligned);
}

void freeLarge(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (!mapped(bytes)) return ::operator delete(p, bytes);
  VEMORA_UNPOISON(p, roundUp(bytes));
  ::munmap(p, roundUp(bytes));
  mappedBytes.fetch_sub(roundUp(bytes), std::memory_order_relaxed);
}

size_t largeBytesMapped() { return mappedBytes.load(std::memory_order_relaxed); }

}  // namespace base
