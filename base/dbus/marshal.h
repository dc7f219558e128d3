#pragma once

// The marshalling rules that bodies and headers share: alignment, integers in either byte order,
// strings and signatures, and stepping over a value of any type. Internal to base/dbus.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::dbus::detail {

inline const ErrorKind kMalformed{"malformed D-Bus message"};

// The alignment of values whose type starts with `code`; 0 for no type.
size_t alignOf(char code);

inline void pad(std::string& out, size_t align) {
  while (out.size() % align != 0) out.push_back('\0');
}

// Written in little-endian order, aligned to their size first.
void putU32(std::string& out, uint32_t v);
void putString(std::string& out, std::string_view s);
void putSignature(std::string& out, std::string_view s);

// The length of the single complete type at the start of `sig`; 0 when there is none.
size_t completeType(std::string_view sig, int depth = 0);

// Reads values from bytes whose offsets count from the start of the message (or of the body,
// which starts on an 8-byte boundary).
class Cursor {
 public:
  Cursor(std::string_view data, bool bigEndian, size_t pos = 0)
      : data_(data), big_(bigEndian), pos_(pos) {}

  Status align(size_t n);
  Result<uint8_t> u8();
  Result<uint16_t> u16();
  Result<uint32_t> u32();
  Result<uint64_t> u64();
  Result<std::string_view> string();
  Result<std::string_view> signature();
  // Steps over one value of the complete type `type`.
  Status skip(std::string_view type, int depth = 0);

  size_t pos() const { return pos_; }
  size_t left() const { return data_.size() - pos_; }

 private:
  Result<uint64_t> uint(size_t n);

  std::string_view data_;
  bool big_;
  size_t pos_;
};

Error malformed(std::string_view what);

}  // namespace base::dbus::detail
