#include "base/env.h"

#include <cstdlib>

extern char** environ;

namespace base {

std::string envOr(std::string_view name, std::string_view fallback) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

std::string tempFolder() { return envOr("TMPDIR", "/tmp"); }

Environment::Environment(Table table) : table_(std::make_shared<const Table>(std::move(table))) {}

Environment::Environment(const std::vector<std::string>& entries) {
  Table t;
  for (const std::string& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    t.insert_or_assign(e.substr(0, eq), e.substr(eq + 1));
  }
  table_ = std::make_shared<const Table>(std::move(t));
}

Environment::Environment(std::initializer_list<std::pair<std::string, std::string>> values) {
  Table t;
  for (const auto& [k, v] : values) t.insert_or_assign(k, v);
  table_ = std::make_shared<const Table>(std::move(t));
}

Environment Environment::fromProcess() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return Environment(entries);
}

Environment Environment::over(Lookup lookup) {
  Environment e;
  if (lookup) e.lookup_ = std::make_shared<const Lookup>(std::move(lookup));
  return e;
}

std::string Environment::get(std::string_view name) const {
  if (lookup_) return (*lookup_)(name);
  if (!table_) return {};
  auto it = table_->find(name);
  return it == table_->end() ? std::string() : it->second;
}

bool Environment::has(std::string_view name) const {
  if (lookup_) return !(*lookup_)(name).empty();
  return table_ && table_->find(name) != table_->end();
}

std::string Environment::getOr(std::string_view name, std::string_view fallback) const {
  std::string v = get(name);
  return v.empty() ? std::string(fallback) : v;
}

Environment Environment::with(std::string name, std::string value) const {
  if (lookup_) {
    return over([inner = lookup_, name = std::move(name), value = std::move(value)](
                    std::string_view n) -> std::string { return n == name ? value : (*inner)(n); });
  }
  Table t = table_ ? *table_ : Table();
  t.insert_or_assign(std::move(name), std::move(value));
  return Environment(std::move(t));
}

Environment::Lookup Environment::lookup() const {
  if (lookup_) return *lookup_;
  return [table = table_](std::string_view name) -> std::string {
    if (!table) return {};
    auto it = table->find(name);
    return it == table->end() ? std::string() : it->second;
  };
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  if (lookup_ || !table_) return out;
  out.reserve(table_->size());
  for (const auto& [name, value] : *table_) out.push_back(name + "=" + value);
  return out;
}

}  // namespace base
