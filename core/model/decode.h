#pragma once

// Decoding of model records out of parsed JSON, shared by the packages whose records embed them
// (the contract file's blocks hold ports, costs and tests). Paths are rendered only when an
// error is reported, so a large document costs no string building.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/model/model.h"

namespace core::model {

// Where a value sits: "blocks[0].in[1].type". A link to the parent, never owned.
struct JSONPath {
  const JSONPath* parent = nullptr;
  std::string_view key;
  long index = -1;

  JSONPath at(long i) const { return JSONPath{parent, key, i}; }
  JSONPath member(std::string_view k) const { return JSONPath{this, k, -1}; }
  std::string str() const;
};

class Decoder {
 public:
  explicit Decoder(Members members) : strict_(members == Members::kStrict) {}

  bool ok() const { return !err_.has_value(); }
  const base::Error& error() const { return *err_; }
  // Keeps only the first failure.
  void fail(std::string message);
  void typeError(const base::json::Value& v, const JSONPath& at, std::string_view type);

  // Calls fn(field index, member value, member path) for each non-null member of the object `v`
  // whose name matches one of `fields`; refuses unknown members when strict. A value that is no
  // object is a type error. `root` is true for the document itself.
  template <typename F>
  void members(const base::json::Value& v, const JSONPath& at, bool root,
               std::initializer_list<std::string_view> fields, F&& fn) {
    if (!ok()) return;
    // A document that is just null reads as the empty record.
    if (root && v.is_null()) return;
    if (!v.is_object()) {
      if (root) {
        rootTypeError(v);
      } else {
        typeError(v, at, "object");
      }
      return;
    }
    for (const auto& [name, m] : v.get_ref<const base::json::Value::object_t&>()) {
      int field = match(name, fields);
      JSONPath mp = root ? JSONPath{nullptr, name, -1} : at.member(name);
      if (field < 0) {
        if (strict_) return unknown(mp);
        continue;
      }
      if (m.is_null()) continue;
      fn(field, m, mp);
      if (!ok()) return;
    }
  }

  // A list: null leaves `out` as it was; each element is read by fn(element, path, item).
  template <typename T, typename F>
  void list(const base::json::Value& v, const JSONPath& at, std::string_view type,
            std::vector<T>& out, F&& fn) {
    if (!ok()) return;
    if (!v.is_array()) return typeError(v, at, type);
    out.clear();
    out.reserve(v.size());
    for (size_t i = 0; i < v.size() && ok(); ++i) {
      out.emplace_back();
      if (!v[i].is_null()) fn(v[i], at.at(static_cast<long>(i)), out.back());
    }
  }

  void text(const base::json::Value& v, const JSONPath& at, std::string& out);
  void number(const base::json::Value& v, const JSONPath& at, double& out);
  void boolean(const base::json::Value& v, const JSONPath& at, bool& out);
  // An object of free values.
  void object(const base::json::Value& v, const JSONPath& at, base::json::Value& out);
  void texts(const base::json::Value& v, const JSONPath& at, std::vector<std::string>& out);

  void port(const base::json::Value& v, const JSONPath& at, Port& out);
  void ports(const base::json::Value& v, const JSONPath& at, std::vector<Port>& out);
  void cost(const base::json::Value& v, const JSONPath& at, CostSurface& out);
  void testCase(const base::json::Value& v, const JSONPath& at, TestCase& out);
  void tests(const base::json::Value& v, const JSONPath& at, std::vector<TestCase>& out);
  void capability(const base::json::Value& v, const JSONPath& at, Capability& out);
  void ref(const base::json::Value& v, const JSONPath& at, BlockRef& out);
  void blockDef(const base::json::Value& v, const JSONPath& at, bool root, BlockDef& out);
  void blockGraph(const base::json::Value& v, BlockGraph& out);

 private:
  static int match(std::string_view name, std::initializer_list<std::string_view> fields);
  void unknown(const JSONPath& at);
  void rootTypeError(const base::json::Value& v);

  bool strict_;
  std::optional<base::Error> err_;
};

}  // namespace core::model
