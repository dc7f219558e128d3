#pragma once

// Memory for the few large arrays that one long pass fills (an index, its read buffers): at
// 2 MiB and more it is mapped on its own, 2 MiB aligned, and asks the kernel for huge pages, so
// that filling it takes a fault every 2 MiB rather than every page. Smaller requests go to the
// ordinary heap.

#include <cstddef>
#include <utility>

namespace base {

inline constexpr size_t kLargeBytes = size_t{2} << 20;

// Throws std::bad_alloc when there is no memory. Aligned as operator new aligns. A request of
// kLargeBytes or more is a fresh mapping and comes all zero; a smaller one is uninitialised.
void* allocateLarge(size_t bytes);
// `bytes` as given to allocateLarge. A request of kLargeBytes or more may also be given back in
// parts, each of whole kLargeBytes pieces at a whole number of them from its start.
void freeLarge(void* p, size_t bytes) noexcept;
// What is mapped for the large requests alive now, in bytes; the heap's own figures leave it
// out.
size_t largeBytesMapped();

template <typename T>
struct LargeAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using value_type = T;

  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) {}

  T* allocate(size_t n) { return static_cast<T*>(allocateLarge(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { freeLarge(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const LargeAllocator<U>&) const {
    return true;
  }
};

// A buffer of `n` bytes, uninitialised, from allocateLarge.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(size_t n) : data_(static_cast<char*>(allocateLarge(n))), size_(n) {}
  LargeBuffer(LargeBuffer&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  LargeBuffer& operator=(LargeBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~LargeBuffer() { reset(); }

  char* get() const { return data_; }
  size_t size() const { return size_; }

 private:
  void reset() noexcept {
    if (data_ != nullptr) freeLarge(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace base
