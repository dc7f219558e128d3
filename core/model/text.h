#pragma once

// A text that many records hold alike, one word wide: one of the program's own fixed texts,
// referenced where it stands, or a text made at run time and shared by every copy. The steps of
// a large plan mostly carry the same few sentences; each would otherwise be a string of its own.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace core::model {

class Text {
 public:
  Text() = default;
  // A text of its own, shared by its copies; a string is set as it would be into a std::string.
  Text(std::string_view s);
  Text(const char* s) : Text(std::string_view(s)) {}
  Text(const std::string& s) : Text(std::string_view(s)) {}
  Text(const Text& o) noexcept;
  Text(Text&& o) noexcept : bits_(o.bits_) { o.bits_ = 0; }
  Text& operator=(const Text& o) noexcept;
  Text& operator=(Text&& o) noexcept;
  ~Text() { release(); }

  // One of the program's fixed texts, referenced: `fixed` is a constant of static storage.
  static Text fixed(const std::string_view& fixed) noexcept;
  // The entry of `table` (constants of static storage) equal to `s`, referenced; else `s` as a
  // text of its own.
  static Text among(std::span<const std::string_view> table, std::string_view s);

  std::string_view view() const noexcept;
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }

  // True when both hold the same text object, not just equal bytes.
  bool shares(const Text& o) const noexcept { return bits_ == o.bits_; }

  friend bool operator==(const Text& a, const Text& b) noexcept {
    return a.shares(b) || a.view() == b.view();
  }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) noexcept { return a.view() == b; }

 private:
  struct Shared;
  // 0 when empty; with the low bit set, a fixed text's std::string_view; else a Shared.
  uintptr_t bits_ = 0;

  static constexpr uintptr_t kFixed = 1;
  Shared* shared() const noexcept {
    return bits_ != 0 && (bits_ & kFixed) == 0 ? reinterpret_cast<Shared*>(bits_) : nullptr;
  }
  void release() noexcept;
};

std::ostream& operator<<(std::ostream& os, const Text& t);

}  // namespace core::model
