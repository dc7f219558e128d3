#include "runner/internal/journal/fold_index.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <type_traits>

#include "runner/internal/journal/bytes.h"

namespace runner::journal {

namespace {

void appendSized(std::string& out, std::string_view s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(s);
}

}  // namespace

uint32_t FoldIndex::hashOf(std::string_view id) {
  uint64_t h = std::hash<std::string_view>{}(id);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

size_t FoldIndex::slotOf(std::string_view id, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint64_t s = slots_[i];
    if (s == 0) return i;
    if (static_cast<uint32_t>(s >> 32) != hash) continue;
    const Entry& e = at(static_cast<uint32_t>(s) - 1);
    if (sameBytes(idOf(e), id)) return i;
  }
}

void FoldIndex::expectMany() {
  if (many_) return;
  many_ = true;
  if (slots_.size() * sizeof(uint64_t) < base::kLargeBytes) grow();
}

void FoldIndex::grow() {
  Slots old = std::move(slots_);
  size_t count = old.empty() ? 1024 : old.size() * 2;
  if (many_) count = std::max(count, base::kLargeBytes / sizeof(uint64_t));
  const size_t bytes = count * sizeof(uint64_t);
  slots_.table = std::unique_ptr<uint64_t[], PageFree>(
      static_cast<uint64_t*>(base::allocateLarge(bytes)), PageFree{true, bytes});
  slots_.count = count;
  // A large table is a mapping of its own, zero as it comes; a small one is from the heap.
  if (bytes < base::kLargeBytes) std::memset(slots_.table.get(), 0, bytes);
  const size_t mask = count - 1;
  for (size_t k = 0; k < old.size(); ++k) {
    const uint64_t s = old[k];
    if (s == 0) continue;
    size_t i = static_cast<uint32_t>(s >> 32) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
  // A large table left behind is whole huge pages, already faulted in: they serve as pages for
  // entries and ids instead of fresh memory.
  const size_t oldBytes = old.size() * sizeof(uint64_t);
  if (oldBytes >= base::kLargeBytes) {
    char* from = reinterpret_cast<char*>(old.table.release());
    for (size_t at = 0; at < oldBytes; at += kPageBytes) {
      spare_.emplace_back(from + at, PageFree{true, kPageBytes});
    }
  }
}

FoldIndex::Page FoldIndex::takePage(bool heap) {
  if (!spare_.empty()) {
    Page p = std::move(spare_.back());
    spare_.pop_back();
    return p;
  }
  if (heap) return Page(static_cast<char*>(::operator new(kPageBytes)), PageFree{false});
  return Page(static_cast<char*>(base::allocateLarge(kPageBytes)), PageFree{true});
}

uint64_t FoldIndex::appendId(std::string_view id) {
  const size_t n = id.size();
  if (n == 0) return idsEnd_;
  const size_t used = idsEnd_ % kPageBytes;
  if (idPages_.empty() || used == 0 || used + n > kPageBytes) {
    idsEnd_ = uint64_t{idPages_.size()} * kPageBytes;
    if (n <= kPageBytes) {
      idPages_.push_back(takePage(idPages_.empty() && !many_));
    } else {
      idPages_.emplace_back(static_cast<char*>(base::allocateLarge(n)), PageFree{true, n});
      // The pages it stands for, so that the next id's place names its page.
      for (size_t more = (n - 1) / kPageBytes; more > 0; --more) idPages_.emplace_back();
    }
  }
  const uint64_t at = idsEnd_;
  std::memcpy(idPages_[at / kPageBytes].get() + at % kPageBytes, id.data(), n);
  idsEnd_ = n <= kPageBytes ? at + n : uint64_t{idPages_.size()} * kPageBytes;
  return at;
}

uint32_t FoldIndex::Facets::of(const Skimmed& line) {
  for (size_t k = 0; k < std::size(recent_) && recent_[k] < all_.size(); ++k) {
    const Facet& f = all_[recent_[k]];
    // The members that tell neighbours apart most often come first.
    if (sameBytes(f.status, line.status) && sameBytes(f.kind, line.kind) &&
        sameBytes(f.source, line.source) && sameBytes(f.project, line.project) &&
        sameBytes(f.projectPath, line.projectPath)) {
      uint32_t found = recent_[k];
      std::move_backward(recent_, recent_ + k, recent_ + k + 1);
      recent_[0] = found;
      return found;
    }
  }
  key_.clear();
  for (std::string_view s : {line.project, line.projectPath, line.source, line.kind, line.status}) {
    appendSized(key_, s);
  }
  auto [it, fresh] = at_.try_emplace(key_, static_cast<uint32_t>(all_.size()));
  if (fresh) {
    all_.push_back(Facet{std::string(line.project), std::string(line.projectPath),
                         std::string(line.source), std::string(line.kind),
                         std::string(line.status)});
  }
  std::move_backward(recent_, recent_ + std::size(recent_) - 1, recent_ + std::size(recent_));
  recent_[0] = it->second;
  return it->second;
}

void FoldIndex::noteId(std::string_view id, uint32_t facet, int64_t offset, uint32_t length,
                       uint32_t hash) {
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  placePending();
  pending_.held = true;
  pending_.setId(id);
  pending_.hash = hash;
  pending_.facet = facet;
  pending_.offset = offset;
  pending_.length = length;
}

void FoldIndex::Pending::setId(std::string_view v) {
  const size_t n = v.size();
  isShort = n <= sizeof shortId;
  if (!isShort) {
    longId.assign(v);
    return;
  }
  shortSize = static_cast<uint32_t>(n);
  // Two copies of a word that overlap cover every length from one word to two.
  const char* from = v.data();
  auto copy = [&]<size_t kWord>(std::integral_constant<size_t, kWord>) {
    std::memcpy(shortId, from, kWord);
    std::memcpy(shortId + n - kWord, from + n - kWord, kWord);
  };
  if (n >= 16) {
    copy(std::integral_constant<size_t, 16>{});
  } else if (n >= 8) {
    copy(std::integral_constant<size_t, 8>{});
  } else if (n >= 4) {
    copy(std::integral_constant<size_t, 4>{});
  } else if (n > 0) {
    shortId[0] = from[0];
    shortId[n / 2] = from[n / 2];
    shortId[n - 1] = from[n - 1];
  }
}

void FoldIndex::placePending() {
  if (!pending_.held) return;
  pending_.held = false;
  place(pending_);
}

void FoldIndex::flush() {
  placePending();
  spare_.clear();
}

void FoldIndex::place(const Pending& p) {
  // Linear probing stays short below seven tenths full; the tag in each slot spares most
  // look-ups the entry.
  if ((size_ + 1) * 10 > slots_.size() * 7) grow();
  size_t slot = slotOf(p.id(), p.hash);
  if (slots_[slot] != 0) {
    Entry& e = entry(static_cast<uint32_t>(slots_[slot]) - 1);
    e.offset = p.offset;
    e.length = p.length;
    e.facet = p.facet;
    return;
  }
  if (size_ % kPage == 0) {
    Page page = takePage(pages_.empty() && !many_);
    const PageFree how = page.get_deleter();
    pages_.emplace_back(reinterpret_cast<Entry*>(page.release()), how);
  }
  const uint64_t at = appendId(p.id());
  entry(size_) = Entry{p.offset, p.length, p.facet, at << 24 | p.id().size()};
  slots_[slot] = uint64_t(p.hash) << 32 | ++size_;
}

void detail::FoldPageFree::operator()(void* p) const noexcept {
  if (large) {
    base::freeLarge(p, bytes);
  } else {
    ::operator delete(p);
  }
}

const FoldIndex::Entry* FoldIndex::find(std::string_view id) const {
  if (slots_.empty()) return nullptr;
  uint64_t s = slots_[slotOf(id, hashOf(id))];
  return s == 0 ? nullptr : &at(static_cast<uint32_t>(s) - 1);
}

}  // namespace runner::journal
