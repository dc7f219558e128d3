#include "runner/internal/recall/lexical.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "base/utf8.h"

namespace runner::recall {
namespace {

uint32_t hashOf(std::string_view s) {
  // FNV-1a over the bytes: keys are short, so a simple hash beats a wide one.
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// The tokens of Tokens in one pass over the bytes, ASCII without a table lookup in utf8proc.
template <class Emit>
void scan(std::string_view text, std::string& buf, Emit&& emit) {
  buf.clear();
  size_t count = 0;
  bool firstDecimal = false;
  auto flush = [&] {
    if (count >= 2 || (count == 1 && firstDecimal)) emit(std::string_view(buf));
    buf.clear();
    count = 0;
  };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
      bool digit = c >= '0' && c <= '9';
      if (digit || (c >= 'a' && c <= 'z')) {
        if (count++ == 0) firstDecimal = digit;
        buf.push_back(static_cast<char>(c));
      } else if (count > 0) {
        flush();
      }
      continue;
    }
    char32_t cp = 0;
    size_t len = base::decodeUtf8(text, i, cp);
    if (len == 0) {
      cp = U'\uFFFD';
      len = 1;
    }
    i += len;
    cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    if (isLetterOrDecimal(cp)) {
      if (count++ == 0) {
        firstDecimal = utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
      }
      base::appendUtf8(buf, cp);
    } else if (count > 0) {
      flush();
    }
  }
  if (count > 0) flush();
}

// What a search adds up per chunk, kept per thread so that a search allocates nothing for it.
struct Scratch {
  std::vector<double> score;  // 0 for a chunk no phrase has reached
  std::vector<uint32_t> touched;
};

}  // namespace

uint32_t TermTable::find(std::string_view key) const {
  if (slots_.empty()) return kNone;
  const uint32_t h = hashOf(key);
  const size_t mask = slots_.size() - 1;
  for (size_t s = h & mask;; s = (s + 1) & mask) {
    uint32_t v = slots_[s];
    if (v == 0) return kNone;
    uint32_t id = v - 1;
    if (hashes_[id] == h && at(id) == key) return id;
  }
}

void TermTable::grow() {
  size_t cap = slots_.empty() ? 1024 : slots_.size() * 2;
  slots_.assign(cap, 0);
  const size_t mask = cap - 1;
  for (uint32_t id = 0; id < hashes_.size(); ++id) {
    size_t s = hashes_[id] & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = id + 1;
  }
}

uint32_t TermTable::intern(std::string_view key, bool& fresh) {
  if ((hashes_.size() + 1) * 2 > slots_.size()) grow();
  const uint32_t h = hashOf(key);
  const size_t mask = slots_.size() - 1;
  size_t s = h & mask;
  for (;; s = (s + 1) & mask) {
    uint32_t v = slots_[s];
    if (v == 0) break;
    uint32_t id = v - 1;
    if (hashes_[id] == h && at(id) == key) {
      fresh = false;
      return id;
    }
  }
  auto id = static_cast<uint32_t>(hashes_.size());
  hashes_.push_back(h);
  bytes_.append(key);
  offsets_.push_back(bytes_.size());
  slots_[s] = id + 1;
  fresh = true;
  return id;
}

void eachToken(std::string_view text, std::string& buf, void (*emit)(void*, std::string_view),
               void* ctx) {
  scan(text, buf, [&](std::string_view t) { emit(ctx, t); });
}

size_t TokenCount(std::string_view text) {
  std::string buf;
  size_t n = 0;
  scan(text, buf, [&](std::string_view) { ++n; });
  return n;
}

double accumulate(double n, double N, double tf, double L, double A, double weight) {
  double idf = std::log(1 + (N - n + 0.5) / (n + 0.5));
  return idf * weight * (2.2 * tf) / (1.2 * (0.25 + 0.75 * L / A) + tf);
}

Lexical::Lexical(std::shared_ptr<const std::vector<Chunk>> chunks) : chunks_(std::move(chunks)) {}

std::shared_ptr<const Lexical> NewLexical(std::vector<Chunk> chunks) {
  return NewLexical(std::make_shared<const std::vector<Chunk>>(std::move(chunks)));
}

namespace {

// The postings of one column as they are found: per chunk each key once, with its count.
struct Filling {
  struct Entry {
    uint32_t term;
    uint32_t doc;
    uint32_t tf;
  };
  std::vector<Entry> entries;
  std::vector<uint32_t> lastDoc;  // per key: the last chunk that had it
  std::vector<uint32_t> slot;     // per key: its entry in that chunk

  void add(uint32_t term, uint32_t doc) {
    if (term >= lastDoc.size()) {
      lastDoc.resize(term + 1, TermTable::kNone);
      slot.resize(term + 1, 0);
    }
    if (lastDoc[term] == doc) {
      ++entries[slot[term]].tf;
      return;
    }
    lastDoc[term] = doc;
    slot[term] = static_cast<uint32_t>(entries.size());
    entries.push_back({term, doc, 1});
  }

  // Sorted by key, stably, so each key's chunks stay in position order.
  void pack(Lexical::Column& col) {
    const size_t terms = col.terms.size();
    col.start.assign(terms + 1, 0);
    for (const auto& e : entries) ++col.start[e.term + 1];
    for (size_t t = 0; t < terms; ++t) col.start[t + 1] += col.start[t];
    std::vector<uint32_t> at(col.start.begin(), col.start.end() - 1);
    col.docs.resize(entries.size());
    col.tf.resize(entries.size());
    for (const auto& e : entries) {
      uint32_t p = at[e.term]++;
      col.docs[p] = e.doc;
      col.tf[p] = e.tf;
    }
    entries = {};
    lastDoc = {};
    slot = {};
  }
};

}  // namespace

std::shared_ptr<const Lexical> NewLexical(std::shared_ptr<const std::vector<Chunk>> chunks) {
  if (chunks == nullptr) chunks = std::make_shared<const std::vector<Chunk>>();
  std::shared_ptr<Lexical> lex(new Lexical(chunks));
  if (chunks->empty()) return lex;
  Lexical::Column& exact = lex->cols_[0];
  Lexical::Column& folded = lex->cols_[1];
  // Each distinct exact key is folded once.
  std::vector<uint32_t> foldOf;
  Filling fillExact;
  Filling fillFolded;
  std::string buf;
  std::vector<double> lengths;  // per chunk: its number of exact tokens
  lengths.reserve(chunks->size());
  uint32_t doc = 0;
  uint32_t count = 0;
  auto onToken = [&](std::string_view t) {
    bool fresh = false;
    uint32_t id = exact.terms.intern(t, fresh);
    if (fresh) {
      std::string f = Fold(t);
      bool foldFresh = false;
      foldOf.push_back(f.empty() ? TermTable::kNone : folded.terms.intern(f, foldFresh));
    }
    ++count;
    fillExact.add(id, doc);
    if (uint32_t f = foldOf[id]; f != TermTable::kNone) fillFolded.add(f, doc);
  };
  double total = 0;
  for (const Chunk& c : *chunks) {
    count = 0;
    scan(c.Title, buf, onToken);
    scan(c.Text, buf, onToken);
    lengths.push_back(static_cast<double>(count));
    total += count;
    ++doc;
  }
  fillExact.pack(exact);
  fillFolded.pack(folded);
  lex->rows_ = static_cast<double>(chunks->size());
  lex->avg_ = std::max(total / lex->rows_, 1.0);
  lex->norms_.reserve(lengths.size());
  for (double l : lengths) lex->norms_.push_back(1.2 * (0.25 + 0.75 * l / lex->avg_));
  return lex;
}

std::vector<Hit> Lexical::Search(std::string_view query, int k) const {
  std::vector<Hit> hits;
  if (chunks_->empty() || k <= 0) return hits;
  struct Phrase {
    int column;
    uint32_t id;
  };
  std::vector<Phrase> phrases;
  std::string buf;
  bool any = false;
  scan(query, buf, [&](std::string_view token) {
    any = true;
    uint32_t id = cols_[0].terms.find(token);
    if (id != TermTable::kNone) phrases.push_back({0, id});
    std::string f = Fold(token);
    if (!f.empty()) {
      uint32_t fid = cols_[1].terms.find(f);
      if (fid != TermTable::kNone) phrases.push_back({1, fid});
    }
  });
  if (!any || phrases.empty()) return hits;

  thread_local Scratch scratch;
  const size_t n = chunks_->size();
  if (scratch.score.size() < n) scratch.score.resize(n, 0);
  double* score = scratch.score.data();
  auto& touched = scratch.touched;
  touched.clear();
  // Leaves the scratch all zero again, also when the search is cut short by an exception.
  struct Reset {
    Scratch& s;
    ~Reset() {
      for (uint32_t d : s.touched) s.score[d] = 0;
      s.touched.clear();
    }
  } reset{scratch};
  // Per chunk the phrases add up in query order, as the scores were always summed.
  for (const Phrase& p : phrases) {
    const Column& col = cols_[p.column];
    const uint32_t b = col.start[p.id];
    const uint32_t e = col.start[p.id + 1];
    const double weight = p.column == 0 ? 1.0 : 0.5;
    const auto docsOf = static_cast<double>(e - b);
    // accumulate's terms, taken apart as it groups them, so each contribution is the same double.
    const double idfWeight = std::log(1 + (rows_ - docsOf + 0.5) / (docsOf + 0.5)) * weight;
    for (uint32_t j = b; j < e; ++j) {
      const uint32_t d = col.docs[j];
      if (score[d] == 0) touched.push_back(d);
      const auto tf = static_cast<double>(col.tf[j]);
      score[d] += idfWeight * (2.2 * tf) / (norms_[d] + tf);
    }
  }
  std::sort(touched.begin(), touched.end());
  std::vector<std::pair<double, size_t>> scored;
  scored.reserve(touched.size());
  for (uint32_t d : touched) scored.emplace_back(score[d], d);

  const auto& chunks = *chunks_;
  auto better = [&](const std::pair<double, size_t>& a, const std::pair<double, size_t>& b) {
    if (a.first != b.first) return a.first > b.first;
    return chunks[a.second].Key < chunks[b.second].Key;
  };
  size_t keep = std::min(scored.size(), static_cast<size_t>(k));
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep),
                    scored.end(), better);
  hits.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    hits.push_back(Hit{chunks[scored[i].second], static_cast<int>(i + 1), scored[i].first});
  }
  return hits;
}

}  // namespace runner::recall
