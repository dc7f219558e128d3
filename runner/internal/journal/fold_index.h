#pragma once

// What the fold keeps of a journal file between reads: for each id, where its latest line is and
// the members the readers' filter compares, in the order of the ids' first lines. No event is
// kept: an answer reads its lines again. Ids sit in one flat text and the filter's members are
// kept once per distinct combination, so an id costs a few dozen bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/large_memory.h"
#include "runner/internal/journal/event.h"

namespace runner::journal {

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
  struct Entry {
    int64_t offset = 0;  // of the id's latest line
    uint32_t length = 0;
    uint32_t facet = 0;
    uint64_t id = 0;  // where in ids_ << 24 | its length, which a line bounds to 2 MiB
  };

  // Takes the line at offset as the latest version of its id. The index is brought up to date
  // by the next note or by flush: its table is read a line late, by then in the cache.
  void note(const Skimmed& line, int64_t offset, uint32_t length) {
    note(line, offset, length, hashOf(line.id));
  }
  // The same with the id's hashOf, worked out elsewhere.
  void note(const Skimmed& line, int64_t offset, uint32_t length, uint32_t hash);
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
  const std::vector<Facet>& facets() const { return facets_; }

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
    return std::string_view(ids_).substr(e.id >> 24, e.id & 0xFFFFFF);
  }
  size_t slotOf(std::string_view id, uint32_t hash) const;
  void place(const Pending& p);
  uint32_t facetOf(const Skimmed& line);
  void grow();

  // Entries in pages, so that growing copies none and leaves at most one page unused. A page
  // fills a huge page; the first comes from the heap, so that a short journal holds only the
  // small pages it touched.
  // A page is asked for whole: its entries alone fall a few bytes short of a huge page.
  static constexpr size_t kPageBytes = base::kLargeBytes;
  static constexpr size_t kPage = kPageBytes / sizeof(Entry);
  struct PageFree {
    bool large = false;
    void operator()(Entry* p) const noexcept;
  };
  Entry& entry(size_t i) { return pages_[i / kPage][i % kPage]; }
  std::vector<std::unique_ptr<Entry[], PageFree>> pages_;
  size_t size_ = 0;
  // Open addressing: (hash << 32) | (entry index + 1); 0 is free.
  std::vector<uint64_t, base::LargeAllocator<uint64_t>> slots_;
  std::basic_string<char, std::char_traits<char>, base::LargeAllocator<char>> ids_;
  std::vector<Facet> facets_;
  std::unordered_map<std::string, uint32_t> facetAt_;
  // The facets of the last lines noted, most recent first.
  uint32_t recent_[4] = {};
  std::string key_;  // scratch for facetOf
  Pending pending_;
};

}  // namespace runner::journal
