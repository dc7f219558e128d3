#include "core/model/ids.h"

#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace core::model {

IDIndex::IDIndex(size_t expected) {
  size_t cap = 16;
  // At most three quarters full, so probes stay short.
  while (cap * 3 < expected * 4) cap *= 2;
  slots_.resize(cap);
  mask_ = cap - 1;
}

uint64_t IDIndex::hashOf(std::string_view id) {
  uint64_t h = std::hash<std::string_view>{}(id);
  return h == 0 ? 1 : h;
}

size_t IDIndex::slotOf(uint64_t hash, std::string_view id) const {
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.hash == 0 || (s.hash == hash && s.key() == id)) return i;
  }
}

size_t IDIndex::insert(std::string_view id, size_t place) { return insert(id, hashOf(id), place); }

size_t IDIndex::insert(std::string_view id, uint64_t h, size_t place) {
  if (place > std::numeric_limits<uint32_t>::max() ||
      id.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("IDIndex: more places than it holds");
  }
  Slot* s = &slots_[slotOf(h, id)];
  if (s->hash != 0) return s->place;
  if ((count_ + 1) * 4 > slots_.size() * 3) {
    grow();
    s = &slots_[slotOf(h, id)];
  }
  s->hash = h;
  s->place = static_cast<uint32_t>(place);
  s->size = static_cast<uint32_t>(id.size());
  if (id.size() <= kInline) {
    std::memcpy(s->bytes, id.data(), id.size());
  } else {
    s->text = id.data();
  }
  ++count_;
  return place;
}

size_t IDIndex::find(std::string_view id) const { return find(id, hashOf(id)); }

size_t IDIndex::find(std::string_view id, uint64_t hash) const {
  const Slot& s = slots_[slotOf(hash, id)];
  return s.hash == 0 ? npos : s.place;
}

void IDIndex::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.hash == 0) continue;
    size_t i = s.hash & mask_;
    while (slots_[i].hash != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

}  // namespace core::model
