#include "base/keyed_locks.h"

namespace base {

KeyedLocks::Hold KeyedLocks::lock(const std::string& key) {
  Hold::Iter it;
  {
    std::lock_guard lk(mu_);
    it = entries_.try_emplace(key, nullptr).first;
    if (!it->second) it->second = std::make_unique<Entry>();
    ++it->second->users;
  }
  // The entry stays while it has users, and map iterators outlive other keys' inserts.
  it->second->mu.lock();
  return Hold(this, it);
}

KeyedLocks::Hold::~Hold() {
  if (!locks_) return;
  it_->second->mu.unlock();
  std::lock_guard lk(locks_->mu_);
  if (--it_->second->users == 0) locks_->entries_.erase(it_);
}

size_t KeyedLocks::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace base
