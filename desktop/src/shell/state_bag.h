#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace desktop::shell {

// Ends the process with the shell's message for a lookup of state that nobody registered.
[[noreturn]] void stateMissing(const std::type_info& type);
std::string typeName(const std::type_info& type);

// The program's managed state, one value per type. The app owns one and ends it at shutdown;
// modules are handed the values they use at setup, and only what must look a value up at call
// time (a command whose state may come later) holds the bag.
class StateBag {
 public:
  StateBag() = default;
  StateBag(const StateBag&) = delete;
  StateBag& operator=(const StateBag&) = delete;

  // The first registration of a type wins; a later one is refused (false).
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <typename T>
  std::shared_ptr<T> tryState() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // Only after registration; otherwise the process ends with "state() called before manage()
  // for <type>".
  template <typename T>
  T& state() const {
    auto p = tryState<T>();
    if (!p) stateMissing(typeid(T));
    return *p;
  }

  // Ends every value; lookups afterwards find nothing. The values end outside the lock, as
  // their owners join threads that may still look state up.
  void drop();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace desktop::shell
