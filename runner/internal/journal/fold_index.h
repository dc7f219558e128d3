#pragma once

// What the fold keeps of a journal file between reads: for each id, where its latest line is and
// the members the readers' filter compares, in the order of the ids' first lines. No event is
// kept: an answer reads its lines again. Ids sit side by side in pages and the filter's members
// are kept once per distinct combination, so an id costs a few dozen bytes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/large_memory.h"
#include "runner/internal/journal/event.h"

namespace runner::journal {

namespace detail {
// Frees memory of the fold index: `bytes` from allocateLarge when `large`, else a page from
// operator new. Outside the index, so that unique_ptr sees its default constructor.
struct FoldPageFree {
  bool large = false;
  size_t bytes = base::kLargeBytes;
  void operator()(void* p) const noexcept;
};
}  // namespace detail

class FoldIndex {
 public:
  // The filtered members of a line.
  struct Facet {
    std::string project;
    std::string projectPath;
    std::string source;
    std::string kind;
    std::string status;
  };
  // Combinations of filtered members, each kept once, where it stays while the set lives; the
  // last few met are tried first, as neighbouring lines mostly share theirs.
  class Facets {
   public:
    // The line's combination, kept when it is new.
    uint32_t of(const Skimmed& line);
    const Facet& operator[](size_t i) const { return all_[i]; }
    size_t size() const { return all_.size(); }

   private:
    std::deque<Facet> all_;
    std::unordered_map<std::string, uint32_t> at_;
    // The facets of the last lines, most recent first.
    uint32_t recent_[4] = {};
    std::string key_;  // scratch
  };
  struct Entry {
    int64_t offset = 0;  // of the id's latest line
    uint32_t length = 0;
    uint32_t facet = 0;
    uint64_t id = 0;  // where in the ids' pages << 24 | its length, which a line bounds to 2 MiB
  };

  // Takes the line at offset as the latest version of its id. The index is brought up to date
  // by the next note or by flush: its table is read a line late, by then in the cache.
  void note(const Skimmed& line, int64_t offset, uint32_t length) {
    note(line, offset, length, hashOf(line.id));
  }
  // The same with the id's hashOf, worked out elsewhere.
  void note(const Skimmed& line, int64_t offset, uint32_t length, uint32_t hash) {
    noteId(line.id, facets_.of(line), offset, length, hash);
  }
  // The same with the line's facet, numbered by facetOf.
  void noteId(std::string_view id, uint32_t facet, int64_t offset, uint32_t length, uint32_t hash);
  // The number of the line's filtered members among facets().
  uint32_t facetOf(const Skimmed& line) { return facets_.of(line); }
  // Told before a long stretch is noted: its pages and table are mapped large from the start,
  // each filled with a fault every 2 MiB rather than taken from the heap a page at a time.
  void expectMany();
  // Brings the index up to date at the end of a pass; pages kept for its growth go back.
  void flush();
  // The id's entry; nullptr when no line had it.
  const Entry* find(std::string_view id) const;

  static uint32_t hashOf(std::string_view id);
  // Asks for the table's slot of a hash to be in the cache by the time its line is noted.
  void prefetch(uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }

  // The ids' entries in the order of their first lines.
  size_t size() const { return size_; }
  const Entry& at(size_t i) const { return pages_[i / kPage][i % kPage]; }
  const Facets& facets() const { return facets_; }

 private:
  struct Pending {
    bool held = false;
    // A copy of the id: the line it was read from may be gone by the time it is placed. Most
    // ids are short and are copied here without a call into the C library.
    char shortId[32];
    uint32_t shortSize = 0;
    bool isShort = true;
    std::string longId;
    std::string_view id() const {
      return isShort ? std::string_view(shortId, shortSize) : std::string_view(longId);
    }
    void setId(std::string_view id);
    uint32_t hash = 0;
    uint32_t facet = 0;
    int64_t offset = 0;
    uint32_t length = 0;
  };
  std::string_view idOf(const Entry& e) const {
    const size_t n = e.id & 0xFFFFFF;
    if (n == 0) return {};
    const size_t at = e.id >> 24;
    return std::string_view(idPages_[at / kPageBytes].get() + at % kPageBytes, n);
  }
  size_t slotOf(std::string_view id, uint32_t hash) const;
  void placePending();
  void place(const Pending& p);
  void grow();

  // Entries in pages, so that growing copies none and leaves at most one page unused. A page
  // fills a huge page; the first comes from the heap, so that a short journal holds only the
  // small pages it touched.
  // A page is asked for whole: its entries alone fall a few bytes short of a huge page.
  static constexpr size_t kPageBytes = base::kLargeBytes;
  static constexpr size_t kPage = kPageBytes / sizeof(Entry);
  using PageFree = detail::FoldPageFree;
  using Page = std::unique_ptr<char[], PageFree>;
  // A page for entries or ids: one the table left behind when it grew, else a fresh one (from the
  // heap while `heap`).
  Page takePage(bool heap);
  // The id's bytes at the end of the ids' pages; where they start.
  uint64_t appendId(std::string_view id);

  Entry& entry(size_t i) { return pages_[i / kPage][i % kPage]; }
  std::vector<std::unique_ptr<Entry[], PageFree>> pages_;
  size_t size_ = 0;
  // Open addressing: (hash << 32) | (entry index + 1); 0 is free.
  struct Slots {
    std::unique_ptr<uint64_t[], PageFree> table;
    size_t count = 0;
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    uint64_t& operator[](size_t i) { return table[i]; }
    const uint64_t& operator[](size_t i) const { return table[i]; }
  };
  Slots slots_;
  // Ids side by side in pages, each whole in one: an id that would cross into the next page
  // starts it, one longer than a page has a page of its own. Where an id starts counts whole
  // pages before its own.
  std::vector<Page> idPages_;
  uint64_t idsEnd_ = 0;
  // Pages of the tables the slots grew out of, in memory already touched.
  std::vector<Page> spare_;
  Facets facets_;
  Pending pending_;
  bool many_ = false;  // told expectMany
};

}  // namespace runner::journal
