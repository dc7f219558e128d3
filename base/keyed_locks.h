#pragma once

// One mutex per key, for keys that come and go (folders, roots): a key is kept only while a
// holder has it or waits for it, so a long-lived process does not collect every key it saw.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace base {

class KeyedLocks {
  struct Entry {
    std::mutex mu;
    size_t users = 0;  // under the table's lock
  };

 public:
  // Holds the key's mutex until it goes.
  class Hold {
   public:
    Hold(Hold&& o) noexcept : locks_(o.locks_), it_(o.it_) { o.locks_ = nullptr; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class KeyedLocks;
    using Iter = std::map<std::string, std::unique_ptr<Entry>, std::less<>>::iterator;
    Hold(KeyedLocks* locks, Iter it) : locks_(locks), it_(it) {}
    KeyedLocks* locks_;
    Iter it_;
  };

  KeyedLocks() = default;
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;

  // Waits for the key's mutex.
  [[nodiscard]] Hold lock(const std::string& key);
  // Keys held or waited for now.
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

}  // namespace base
