#pragma once

// JSON as the system's peers write and read it.
//
// Writing: `encode` walks the value itself (nlohmann's dump() throws on invalid UTF-8 and escapes
// differently). Members come out in the order of the value: `Value` keeps insertion order, so a
// record writes its members as it set them; free maps go through `sortedObject`. Strings escape
// `"` `\` and control bytes (\n \r \t short, the rest as \u00XX), also "<" ">" "&" and
// U+2028/U+2029, so the output is safe inside HTML and JavaScript; invalid UTF-8 is written as
// \ufffd, one per bad byte. Floats take the shortest form that reads back to the same double,
// fixed between 1e-6 and 1e21 and exponential outside (1e+21, 5e-324). NaN and infinities have no
// JSON form and are written as null, so encoding never fails.
//
// Reading: `parse` takes exactly one value (whitespace around it is fine, anything else is
// refused), repeats of a key keep the last value at the first key's place, invalid UTF-8 inside
// strings becomes U+FFFD, and nesting deeper than 10000 levels is refused. Integer literals read
// as int64, or as uint64 when only that holds them; fractions, exponents and larger integers read
// as double. Errors carry the kind `kInvalid`.
//
// Decoding records: `Reader` pulls typed members out of an object and keeps the first error.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base::json {

using Value = nlohmann::ordered_json;

// Malformed text or a member of the wrong shape.
inline const ErrorKind kInvalid{"invalid JSON"};
// A string of the document is not UTF-8: a bad byte, or an escaped half of a surrogate pair.
inline const ErrorKind kNotText{"text that is not UTF-8"};

// ---- writing ----

// Compact form, no trailing newline.
std::string encode(const Value& v);
// Two-space indentation, ": " after keys, empty containers as {} and []; no trailing newline.
std::string encodeIndent(const Value& v);
// Compact form plus "\n", as an HTTP answer body or one line of a JSON-lines file.
std::string encodeLine(const Value& v);
// encodeLine with "<", ">" and "&" written as they are, for files that people and other tools
// read and append to.
std::string encodeLineLiteral(const Value& v);

// Append forms, for callers that build a larger buffer.
void appendTo(std::string& out, const Value& v);
// Appends `s` as a quoted JSON string with the escaping above.
void appendString(std::string& out, std::string_view s);

// An object of the map's members sorted by key (byte order), for maps whose own order is not
// meaningful (unordered_map) or not the key order.
template <typename Map>
Value sortedObject(const Map& m) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  Value obj = Value::object();
  for (const auto* e : entries) obj.emplace(std::string(e->first), Value(e->second));
  return obj;
}

// A copy of `v` with the members of every object, at every level, sorted by key (byte order): the
// form a map encodes in, for peers that expect it whatever order the members were set in.
Value sorted(const Value& v);

// null for an absent value, the value otherwise: keeps "never set" apart from "set to empty"
// (an empty vector writes []).
template <typename T>
Value nullable(const std::optional<T>& v) {
  return v ? Value(*v) : Value();
}

namespace detail {
template <typename T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Value>) {
    // A Value member is an optional value of any type: only its absence is empty.
    return v.is_null();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v).empty();
  } else {
    return v.empty();
  }
}
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Sets obj[key] unless the value is empty: "", 0, false, an empty container, a null Value, or an
// unset optional. A set optional, and a Value that is not null, are written even when what they
// hold is empty (false, 0, "", [] or {}).
template <typename T>
void omitEmpty(Value& obj, std::string_view key, const T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    if (v) obj[std::string(key)] = Value(*v);
  } else {
    if (!detail::isEmpty(v)) obj[std::string(key)] = Value(v);
  }
}

// ---- reading ----

// Exactly one JSON value.
Result<Value> parse(std::string_view text);
// parse for what a client sends: a string that is not UTF-8 is an error of kind kNotText rather
// than read with U+FFFD in its place, so that a name is never quietly turned into another.
Result<Value> parseText(std::string_view text);

// Reads and parses a file. A missing file is an error of kind kNotExist; malformed content an
// error naming the file, line and column.
Result<Value> readFile(const std::filesystem::path& path);

// The members of an object matched to the given field names, exactly or else without regard to
// case, and renamed to the field's spelling; members without a field are dropped, and a later
// member for the same field wins. null gives an empty object; any other value that is not an
// object is an error.
Result<Value> matchFields(const Value& v, std::initializer_list<std::string_view> fields);

// Lenient access, for reading what peers answer: a member that is missing, null or of another type
// reads as absent, and a `v` that is not an object has no members.

// The member as it is; nullptr when missing or null.
const Value* member(const Value& v, std::string_view key);
// The string member, or `def`.
std::string strAt(const Value& v, std::string_view key, std::string_view def = {});
// The object member, or an empty object.
const Value& objectAt(const Value& v, std::string_view key);
// The array member, or an empty array.
const Value& arrayAt(const Value& v, std::string_view key);
// The integer member as Reader takes one (an integral float in range counts), or `def`.
int64_t i64At(const Value& v, std::string_view key, int64_t def = 0);
// The boolean member, or `def`.
bool boolAt(const Value& v, std::string_view key, bool def = false);

// Typed access to the members of an object, for decoding requests and state files:
//
//   json::Reader r(body);
//   auto name = r.str("name");              // "" when missing or null
//   auto count = r.get<int64_t>("count", 10);
//   auto tags = r.opt<std::vector<std::string>>("tags");  // nullopt when missing or null
//   auto id = r.need<std::string>("id");     // error when missing or null
//   r.strict();                              // members not read so far are refused
//   if (const Error* e = r.error()) return fail(*e);
//
// A missing member and a null member both give the default, as for a Go struct field. Integer
// types refuse fractions and values outside their range (an integral float such as 2.0 is
// taken); strings refuse numbers; nothing else converts. Only the first error is kept; later reads
// return defaults. Member types: bool, integers, floating point, std::string, Value (anything),
// std::vector<T> and std::map<std::string, T> of those, and std::optional<T> through opt().
class Reader {
 public:
  // `v` must outlive the reader; a value that is not an object is an error.
  explicit Reader(const Value& v);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  template <typename T>
  T get(std::string_view key, T def = T{}) {
    const Value* m = take(key);
    if (m == nullptr) return def;
    T out{};
    if (!convert(*m, out, key, -1)) return def;
    return out;
  }

  template <typename T>
  std::optional<T> opt(std::string_view key) {
    const Value* m = take(key);
    if (m == nullptr) return std::nullopt;
    T out{};
    if (!convert(*m, out, key, -1)) return std::nullopt;
    return out;
  }

  // A member that must be present and not null.
  template <typename T>
  T need(std::string_view key) {
    const Value* m = take(key);
    if (m == nullptr) {
      missing(key);
      return T{};
    }
    T out{};
    convert(*m, out, key, -1);
    return out;
  }

  std::string str(std::string_view key, std::string_view def = {}) {
    return get<std::string>(key, std::string(def));
  }
  int64_t i64(std::string_view key, int64_t def = 0) { return get<int64_t>(key, def); }
  uint64_t u64(std::string_view key, uint64_t def = 0) { return get<uint64_t>(key, def); }
  double f64(std::string_view key, double def = 0) { return get<double>(key, def); }
  bool boolean(std::string_view key, bool def = false) { return get<bool>(key, def); }
  std::vector<std::string> strList(std::string_view key) {
    return get<std::vector<std::string>>(key);
  }

  // The member as it is (nullptr when missing or null), marked as read.
  const Value* raw(std::string_view key);
  // True when the member is present and not null; does not mark it as read.
  bool has(std::string_view key) const;

  // A reader over a member object that reports into this reader's error, with field names
  // prefixed "key.". A missing or null member gives a reader over an empty object. The child
  // must not outlive this reader.
  Reader object(std::string_view key);

  // Calls fn(Reader&) for each object of an array member (missing or null: no call); element
  // field names are prefixed "key[i].".
  template <typename F>
  void each(std::string_view key, F&& fn) {
    const Value* m = take(key);
    if (m == nullptr) return;
    if (!m->is_array()) {
      typeError(*m, key, -1, "[]object");
      return;
    }
    for (size_t i = 0; i < m->size() && !failed(); ++i) {
      Reader child(*this, (*m)[i], key, static_cast<long>(i));
      fn(child);
    }
  }

  // Refuses the first member (in document order) that no call has read: json: unknown field "x".
  void strict();

  // Records a custom validation failure for a member: json: field "key": why.
  void reject(std::string_view key, std::string_view why);

  const Error* error() const { return err_->has_value() ? &**err_ : nullptr; }
  bool ok() const { return !err_->has_value(); }
  Status status() const;

 private:
  Reader(Reader& parent, const Value& v, std::string_view key, long index);

  bool failed() const { return err_->has_value(); }
  const Value* take(std::string_view key);
  std::string path(std::string_view key, long index) const;
  void setError(std::string message);
  void missing(std::string_view key);
  void typeError(const Value& v, std::string_view key, long index, std::string_view type);
  void rangeError(const Value& v, std::string_view key, long index, std::string_view type);

  template <typename T>
  static std::string typeName() {
    if constexpr (std::is_same_v<T, bool>) {
      return "bool";
    } else if constexpr (std::is_integral_v<T>) {
      return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
    } else if constexpr (std::is_floating_point_v<T>) {
      return "float" + std::to_string(sizeof(T) * 8);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, Value>) {
      return "any";
    } else if constexpr (IsVector<T>::value) {
      return "[]" + typeName<typename T::value_type>();
    } else {
      return "map[string]" + typeName<typename T::mapped_type>();
    }
  }

  template <typename T>
  struct IsVector : std::false_type {};
  template <typename U, typename A>
  struct IsVector<std::vector<U, A>> : std::true_type {};
  template <typename T>
  struct IsStringMap : std::false_type {};
  template <typename U, typename C, typename A>
  struct IsStringMap<std::map<std::string, U, C, A>> : std::true_type {};

  // Integers: exact integers of the type's range; a float only when it is integral and in range.
  template <typename T>
  bool convertInt(const Value& v, T& out, std::string_view key, long index) {
    using L = std::numeric_limits<T>;
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(L::max()))
        return rangeError(v, key, index, typeName<T>()), false;
      out = static_cast<T>(u);
      return true;
    }
    if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i < static_cast<int64_t>(L::min()) || i > static_cast<int64_t>(L::max()))
          return rangeError(v, key, index, typeName<T>()), false;
      } else {
        if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(L::max()))
          return rangeError(v, key, index, typeName<T>()), false;
      }
      out = static_cast<T>(i);
      return true;
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      // max() + 1.0 is the first value past the range and exact in double even for 64 bits.
      bool inRange = d >= static_cast<double>(L::min()) && d < static_cast<double>(L::max()) + 1.0;
      if (!inRange || std::trunc(d) != d) return rangeError(v, key, index, typeName<T>()), false;
      out = static_cast<T>(d);
      return true;
    }
    return typeError(v, key, index, typeName<T>()), false;
  }

  // `index` >= 0 names an element of the member `key`.
  template <typename T>
  bool convert(const Value& v, T& out, std::string_view key, long index) {
    if constexpr (std::is_same_v<T, Value>) {
      out = v;
      return true;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return typeError(v, key, index, "bool"), false;
      out = v.get<bool>();
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      return convertInt(v, out, key, index);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return typeError(v, key, index, typeName<T>()), false;
      out = v.get<T>();
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return typeError(v, key, index, "string"), false;
      out = v.get_ref<const std::string&>();
      return true;
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return typeError(v, key, index, typeName<T>()), false;
      out.clear();
      out.reserve(v.size());
      // Elements of a nested list are named by their outer index only.
      for (size_t i = 0; i < v.size(); ++i) {
        typename T::value_type e{};
        if (!v[i].is_null() && !convert(v[i], e, key, index >= 0 ? index : static_cast<long>(i)))
          return false;
        out.push_back(std::move(e));
      }
      return true;
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return typeError(v, key, index, typeName<T>()), false;
      out.clear();
      for (const auto& [k, mv] : v.items()) {
        typename T::mapped_type e{};
        if (!mv.is_null() && !convert(mv, e, key, index)) return false;
        out.emplace(k, std::move(e));
      }
      return true;
    } else {
      static_assert(!sizeof(T), "unsupported member type");
    }
  }

  const Value* v_;
  std::string prefix_;  // "" at the top, "spec." or "items[2]." below
  std::vector<bool> seen_;
  std::optional<Error> own_;
  std::optional<Error>* err_;
};

}  // namespace base::json
