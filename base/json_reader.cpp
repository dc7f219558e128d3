#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/unicode.h"

namespace base::json {

namespace {

const Value& emptyObject() {
  static const Value kEmpty = Value::object();
  return kEmpty;
}

// The JSON kind as the messages name it.
const char* kindName(const Value& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::string:
      return "string";
    case nlohmann::detail::value_t::boolean:
      return "bool";
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
    case nlohmann::detail::value_t::number_float:
      return "number";
    case nlohmann::detail::value_t::array:
      return "array";
    case nlohmann::detail::value_t::object:
      return "object";
    default:
      return "null";
  }
}

const Value& emptyArray() {
  static const Value kEmpty = Value::array();
  return kEmpty;
}

}  // namespace

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() || it->is_null() ? nullptr : &*it;
}

std::string strAt(const Value& v, std::string_view key, std::string_view def) {
  const Value* m = member(v, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string(def);
}

const Value& objectAt(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m != nullptr && m->is_object() ? *m : emptyObject();
}

const Value& arrayAt(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m != nullptr && m->is_array() ? *m : emptyArray();
}

int64_t i64At(const Value& v, std::string_view key, int64_t def) {
  const Value* m = member(v, key);
  if (m == nullptr) return def;
  if (m->is_number_unsigned()) {
    auto u = m->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u)
                                                                           : def;
  }
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_float()) {
    // 2^63 is exact in double; anything from it on is past the range.
    double d = m->get<double>();
    constexpr double kLimit = 9223372036854775808.0;
    if (d >= -kLimit && d < kLimit && std::trunc(d) == d) return static_cast<int64_t>(d);
  }
  return def;
}

bool boolAt(const Value& v, std::string_view key, bool def) {
  const Value* m = member(v, key);
  return m != nullptr && m->is_boolean() ? m->get<bool>() : def;
}

Reader::Reader(const Value& v) : v_(&v), err_(&own_) {
  if (!v.is_object()) {
    setError(fmt::format("json: cannot unmarshal {} into value of type object", kindName(v)));
    v_ = &emptyObject();
  }
  seen_.assign(v_->size(), false);
}

Reader::Reader(Reader& parent, const Value& v, std::string_view key, long index)
    : v_(&v), prefix_(parent.path(key, index) + "."), err_(parent.err_) {
  if (!v.is_object()) {
    parent.typeError(v, key, index, "object");
    v_ = &emptyObject();
  }
  seen_.assign(v_->size(), false);
}

const Value* Reader::take(std::string_view key) {
  if (failed()) return nullptr;
  size_t i = 0;
  for (const auto& [k, m] : v_->get_ref<const Value::object_t&>()) {
    if (k == key) {
      seen_[i] = true;
      return m.is_null() ? nullptr : &m;
    }
    ++i;
  }
  return nullptr;
}

bool Reader::has(std::string_view key) const {
  for (const auto& [k, m] : v_->get_ref<const Value::object_t&>()) {
    if (k == key) return !m.is_null();
  }
  return false;
}

const Value* Reader::raw(std::string_view key) { return take(key); }

Reader Reader::object(std::string_view key) {
  const Value* m = take(key);
  return Reader(*this, m != nullptr ? *m : emptyObject(), key, -1);
}

std::string Reader::path(std::string_view key, long index) const {
  std::string p = prefix_;
  p += key;
  if (index >= 0) p += fmt::format("[{}]", index);
  return p;
}

void Reader::setError(std::string message) {
  if (!failed()) *err_ = Error(kInvalid, std::move(message));
}

void Reader::missing(std::string_view key) {
  setError(fmt::format("json: missing required field {}", quote(path(key, -1))));
}

void Reader::typeError(const Value& v, std::string_view key, long index, std::string_view type) {
  setError(fmt::format("json: cannot unmarshal {} into field {} of type {}", kindName(v),
                       quote(path(key, index)), type));
}

void Reader::rangeError(const Value& v, std::string_view key, long index, std::string_view type) {
  setError(fmt::format("json: cannot unmarshal number {} into field {} of type {}", encode(v),
                       quote(path(key, index)), type));
}

void Reader::reject(std::string_view key, std::string_view why) {
  setError(fmt::format("json: field {}: {}", quote(path(key, -1)), why));
}

void Reader::strict() {
  if (failed()) return;
  size_t i = 0;
  for (const auto& [k, m] : v_->get_ref<const Value::object_t&>()) {
    if (!seen_[i]) {
      setError(fmt::format("json: unknown field {}", quote(prefix_ + k)));
      return;
    }
    ++i;
  }
}

Status Reader::status() const {
  if (const Error* e = error()) return fail(*e);
  return {};
}

Result<Value> matchFields(const Value& v, std::initializer_list<std::string_view> fields) {
  Value out = Value::object();
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return base::fail(base::Error(kInvalid, "json: cannot decode a non-object"));
  }
  for (const auto& [key, value] : v.items()) {
    const std::string_view* field = nullptr;
    for (const auto& f : fields) {
      if (f == key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const auto& f : fields) {
        if (base::equalFoldUnicode(f, key)) {
          field = &f;
          break;
        }
      }
    }
    if (field != nullptr) out[std::string(*field)] = value;
  }
  return out;
}

}  // namespace base::json
