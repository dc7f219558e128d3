#include "core/model/text.h"

#include <atomic>
#include <cstring>
#include <new>
#include <ostream>

namespace core::model {

struct Text::Shared {
  std::atomic<size_t> refs;
  size_t size;
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

Text::Text(std::string_view s) {
  if (s.empty()) return;
  void* mem = ::operator new(sizeof(Shared) + s.size());
  auto* sh = new (mem) Shared{{1}, s.size()};
  std::memcpy(sh->bytes(), s.data(), s.size());
  bits_ = reinterpret_cast<uintptr_t>(sh);
}

Text::Text(const Text& o) noexcept : bits_(o.bits_) {
  if (Shared* sh = shared()) sh->refs.fetch_add(1, std::memory_order_relaxed);
}

Text& Text::operator=(const Text& o) noexcept {
  if (this != &o) {
    if (Shared* sh = o.shared()) sh->refs.fetch_add(1, std::memory_order_relaxed);
    release();
    bits_ = o.bits_;
  }
  return *this;
}

Text& Text::operator=(Text&& o) noexcept {
  if (this != &o) {
    release();
    bits_ = o.bits_;
    o.bits_ = 0;
  }
  return *this;
}

Text Text::fixed(const std::string_view& fixed) noexcept {
  Text t;
  // A fixed text's view is at least as aligned as a pointer, so its low bit is free.
  if (!fixed.empty()) t.bits_ = reinterpret_cast<uintptr_t>(&fixed) | kFixed;
  return t;
}

Text Text::among(std::span<const std::string_view> table, std::string_view s) {
  for (const std::string_view& t : table) {
    if (t == s) return fixed(t);
  }
  return Text(s);
}

std::string_view Text::view() const noexcept {
  if (bits_ == 0) return {};
  if (bits_ & kFixed) return *reinterpret_cast<const std::string_view*>(bits_ & ~kFixed);
  auto* sh = reinterpret_cast<Shared*>(bits_);
  return {sh->bytes(), sh->size};
}

void Text::release() noexcept {
  Shared* sh = shared();
  bits_ = 0;
  if (sh != nullptr && sh->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    sh->~Shared();
    ::operator delete(sh);
  }
}

std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }

}  // namespace core::model
