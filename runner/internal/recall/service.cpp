#include "runner/internal/recall/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "base/utf8.h"

namespace runner::recall {
namespace {

std::string docKey(const Chunk& c) { return c.Source + ":" + c.DocID; }

bool isWordChar(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         c == U'_' || c == U'-' || c == U'.' || c == U'/' || (c >= 0x410 && c <= 0x44F) ||
         c == 0x401 || c == 0x451;
}

constexpr size_t kEmbedBatch = 32;

}  // namespace

base::json::Value Status::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["docs"] = Docs;
  v["chunks"] = Chunks;
  v["embedded"] = Embedded;
  v["model"] = Model;
  v["updated_at"] = UpdatedAt;
  v["vector_ready"] = VectorReady;
  v["indexing"] = Indexing;
  v["last_error"] = LastError;
  return v;
}

Service::Service(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.Embedder == nullptr) cfg_.Embedder = std::make_shared<NoEmbedder>();
  chunks_ = std::make_shared<const std::vector<Chunk>>();
  lexical_ = NewLexical(chunks_);
  terms_ = std::make_shared<const std::vector<std::string>>();
  std::tie(life_, endLife_) = base::withCancel(base::Context::background());
}

Service::~Service() { Close(); }

void Service::Close() {
  endLife_();
  background_.close();
}

void Service::ReindexInBackground(std::function<void()> done) {
  bool served = false;
  {
    std::lock_guard lk(runMu_);
    served = backgroundWaits_;
    backgroundWaits_ = true;
  }
  if (served) {
    if (done) done();
    return;
  }
  auto finish = std::make_shared<std::function<void()>>(std::move(done));
  auto status = background_.start([this, finish](std::stop_token) {
    struct End {
      std::shared_ptr<std::function<void()>> f;
      ~End() {
        if (*f) (*f)();
      }
    } end{finish};
    (void)Reindex(life_);
  });
  // The task never ran: nobody else ends the caller's span.
  if (!status) {
    {
      std::lock_guard lk(runMu_);
      backgroundWaits_ = false;
    }
    if (*finish) (*finish)();
  }
}

void Service::publish(Chunks chunks, std::shared_ptr<const Vectors> vectors, Manifest manifest) {
  Built built;
  built.lexical = NewLexical(chunks);
  built.terms = std::make_shared<const std::vector<std::string>>(collectTerms(*chunks));
  std::unordered_set<std::string> docs;
  for (const auto& c : *chunks) docs.insert(docKey(c));
  built.docs = static_cast<int>(docs.size());
  publishBuilt(std::move(chunks), std::move(vectors), std::move(manifest), std::move(built));
}

void Service::publishBuilt(Chunks chunks, std::shared_ptr<const Vectors> vectors, Manifest manifest,
                           Built built) {
  std::unique_lock lk(mu_);
  docs_ = built.docs;
  chunks_ = std::move(chunks);
  lexical_ = std::move(built.lexical);
  vectors_ = std::move(vectors);
  manifest_ = std::move(manifest);
  terms_ = std::move(built.terms);
}

void Service::setIndexing(bool on) {
  std::unique_lock lk(mu_);
  indexing_ = on;
}

void Service::setLastError(std::string text) {
  std::unique_lock lk(mu_);
  lastError_ = std::move(text);
}

base::Status Service::Load() {
  if (cfg_.Store == nullptr) return {};
  auto loaded = cfg_.Store->Load();
  if (!loaded) return base::fail(base::wrapf(loaded.error(), "load index: {}"));
  publish(std::make_shared<const std::vector<Chunk>>(std::move(loaded->chunks)),
          std::move(loaded->vectors), std::move(loaded->manifest));
  return {};
}

base::Status Service::Reindex(const base::Context& ctx) {
  // Registered before the lock is taken: the callback takes it, and an ended context runs it here.
  auto wake = ctx.onCancel([this] {
    std::lock_guard lk(runMu_);
    runCv_.notify_all();
  });
  std::unique_lock lk(runMu_);
  const uint64_t mine = ++asked_;
  while (running_) {
    if (ctx.done()) return base::fail(ctx.err());
    runCv_.wait(lk);
    if (served_ >= mine) return lastPass_;
  }
  running_ = true;
  backgroundWaits_ = false;
  const uint64_t serves = asked_;
  lk.unlock();
  // Ends the pass for its waiters however it ends, an exception included.
  struct PassEnd {
    Service* s;
    uint64_t serves;
    base::Status st = base::fail(base::Error("reindex: the pass ended early"));
    ~PassEnd() {
      std::lock_guard lk(s->runMu_);
      s->running_ = false;
      s->served_ = serves;
      s->lastPass_ = st;
      s->runCv_.notify_all();
    }
  } end{this, serves};
  end.st = reindexOnce(ctx);
  return end.st;
}

base::Status Service::reindexOnce(const base::Context& ctx) {
  setIndexing(true);
  struct Done {
    Service* s;
    ~Done() { s->setIndexing(false); }
  } done{this};

  Chunks oldChunks;
  std::shared_ptr<const Vectors> oldVectors;
  Manifest oldManifest;
  Built oldBuilt;
  {
    std::shared_lock lk(mu_);
    oldChunks = chunks_;
    oldVectors = vectors_;
    oldManifest = manifest_;
    oldBuilt = {lexical_, terms_, docs_};
  }
  const std::string model = cfg_.Embedder->Model();
  std::map<std::string, std::string> known;
  if (model == oldManifest.Model) known = oldManifest.DocHashes;

  std::unordered_map<std::string, std::vector<size_t>> oldDocs;
  std::vector<std::string> oldOrder;
  for (size_t i = 0; i < oldChunks->size(); ++i) {
    auto [it, fresh] = oldDocs.try_emplace(docKey((*oldChunks)[i]));
    if (fresh) oldOrder.push_back(it->first);
    it->second.push_back(i);
  }

  std::vector<Chunk> chunks;
  Rows rows;
  std::map<std::string, std::string> hashes;
  std::vector<std::string> problems;
  const int oldRows = rowsOf(oldVectors);
  auto keepRow = [&](size_t pos) {
    if (static_cast<int>(pos) < oldRows) {
      auto r = oldVectors->row(static_cast<int>(pos));
      rows.emplace_back(r.begin(), r.end());
    } else {
      rows.emplace_back();
    }
  };
  auto keepChunk = [&](size_t pos) {
    chunks.push_back((*oldChunks)[pos]);
    keepRow(pos);
  };
  // While the new list is the old one's first `same` chunks in their order, nothing is copied:
  // a pass that changes nothing publishes the old list and its built index as they are (building
  // them again from the same chunks gives the same). Copied out at the first difference.
  bool unchanged = true;
  size_t same = 0;
  auto differs = [&] {
    if (!unchanged) return;
    unchanged = false;
    for (size_t pos = 0; pos < same; ++pos) keepChunk(pos);
  };
  auto keepOld = [&](const std::string& key) {
    if (auto it = oldDocs.find(key); it != oldDocs.end()) {
      for (size_t pos : it->second) {
        if (unchanged && pos == same) {
          ++same;
          continue;
        }
        differs();
        keepChunk(pos);
      }
    }
    if (auto h = oldManifest.DocHashes.find(key); h != oldManifest.DocHashes.end()) {
      hashes[key] = h->second;
    }
  };

  for (const auto& src : cfg_.Sources) {
    const std::string id = src->ID();
    auto docs = src->Docs(ctx, known);
    if (!docs) {
      problems.push_back(fmt::format("{}: {}", id, docs.error().message()));
      const std::string prefix = id + ":";
      for (const auto& key : oldOrder) {
        if (key.starts_with(prefix)) keepOld(key);
      }
      continue;
    }
    for (const auto& docId : docs->unchanged) keepOld(id + ":" + docId);
    for (const auto& doc : docs->changed) {
      differs();
      for (auto& c : Split(cfg_.Chunk.Size, cfg_.Chunk.Overlap, doc)) {
        chunks.push_back(std::move(c));
        rows.emplace_back();
      }
      hashes[id + ":" + doc.ID] = Hash(doc.Text);
    }
  }

  if (unchanged && same != oldChunks->size()) differs();
  if (unchanged) {
    // The rows embedding works from, as the copies would have been.
    for (size_t pos = 0; pos < same; ++pos) keepRow(pos);
  }
  const std::vector<Chunk>& listed = unchanged ? *oldChunks : chunks;

  std::shared_ptr<const Vectors> vectors;
  if (auto v = embedMissing(ctx, listed, rows); v) {
    vectors = std::move(*v);
  } else {
    problems.push_back(v.error().message());
  }

  Manifest manifest;
  manifest.UpdatedAt = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  manifest.DocHashes = std::move(hashes);
  if (vectors != nullptr) {
    manifest.Model = model;
    manifest.Dim = cfg_.Embedder->Dim();
  }
  Chunks published;
  if (unchanged) {
    published = oldChunks;
    publishBuilt(published, vectors, manifest, oldBuilt);
  } else {
    published = std::make_shared<const std::vector<Chunk>>(std::move(chunks));
    publish(published, vectors, manifest);
  }
  auto joined = [&problems] {
    std::string out;
    for (const auto& p : problems) {
      if (!out.empty()) out += "; ";
      out += p;
    }
    return out;
  };
  setLastError(joined());

  if (cfg_.Store != nullptr) {
    if (auto st = cfg_.Store->Save(*published, vectors, manifest); !st) {
      base::Error failed = base::wrapf(st.error(), "save index: {}");
      // The status is the one place a pass that nobody waits for (the first, a refresh) shows.
      problems.push_back(failed.message());
      setLastError(joined());
      return base::fail(std::move(failed));
    }
  }
  return {};
}

base::Result<std::shared_ptr<const Vectors>> Service::embedMissing(const base::Context& ctx,
                                                                   const std::vector<Chunk>& chunks,
                                                                   Rows& rows) {
  auto& emb = *cfg_.Embedder;
  if (!emb.Ready() || chunks.empty()) return nullptr;
  const int dim = emb.Dim();
  if (dim <= 0) return nullptr;
  const auto want = static_cast<size_t>(dim);
  std::vector<size_t> missing;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != want) missing.push_back(i);
  }
  for (size_t b = 0; b < missing.size(); b += kEmbedBatch) {
    size_t e = std::min(missing.size(), b + kEmbedBatch);
    std::vector<std::string> texts;
    texts.reserve(e - b);
    for (size_t i = b; i < e; ++i) texts.push_back(chunks[missing[i]].Text);
    auto got = emb.Embed(ctx, "passage", texts);
    if (!got) return base::fail(base::wrapf(got.error(), "embedder: {}"));
    if (got->size() != texts.size()) {
      return base::fail(
          base::errorf("embedder returned {} vectors for {} texts", got->size(), texts.size()));
    }
    for (size_t i = b; i < e; ++i) rows[missing[i]] = std::move((*got)[i - b]);
  }
  for (const auto& r : rows) {
    if (r.size() != want) return nullptr;
  }
  return NewVectors(dim, rows);
}

bool chunkAllowed(const std::vector<std::string>& roots, const Chunk& chunk) {
  if (roots.empty()) return true;
  if (chunk.Source != "files") return false;
  for (const auto& root : roots) {
    if (root.empty()) continue;
    if (chunk.DocID == root) return true;
    std::string prefix = root.substr(0, root.find_last_not_of('/') + 1);
    prefix += '/';
    if (chunk.DocID.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<Hit> Service::filterHits(std::vector<Hit> hits,
                                     const std::vector<std::string>& roots) const {
  if (roots.empty()) return hits;
  std::erase_if(hits, [&](const Hit& h) { return !chunkAllowed(roots, h.Chunk); });
  return hits;
}

base::Status checkQuery(std::string_view query) {
  if (query.size() > kMaxQueryBytes) {
    return base::fail(base::errorf("query is longer than {} bytes", kMaxQueryBytes));
  }
  if (Tokens(query).size() > kMaxQueryTerms) {
    return base::fail(base::errorf("query has more than {} terms", kMaxQueryTerms));
  }
  return {};
}

base::Result<Result> Service::Recall(const base::Context& ctx, std::string_view query, int limit) {
  return RecallWithin(ctx, query, limit, {});
}

base::Result<Result> Service::RecallWithin(const base::Context& ctx, std::string_view query,
                                           int limit, const std::vector<std::string>& roots) {
  std::shared_ptr<const Lexical> lexical;
  std::shared_ptr<const Vectors> vectors;
  Chunks chunks;
  {
    std::shared_lock lk(mu_);
    lexical = lexical_;
    vectors = vectors_;
    chunks = chunks_;
  }
  if (base::trimUnicodeView(query).empty() || chunks->empty()) return Result{};
  if (limit <= 0) limit = cfg_.Fuse.Limit > 0 ? cfg_.Fuse.Limit : 6;
  // Widened first: a caller's limit near the int range must not overflow into a negative pool.
  const int pool = static_cast<int>(std::min<int64_t>(int64_t{limit} * (roots.empty() ? 4 : 16),
                                                      std::numeric_limits<int>::max()));

  std::vector<Hit> lex = filterHits(lexical->Search(query, pool), roots);
  std::vector<Hit> vec;
  if (vectors != nullptr && static_cast<size_t>(vectors->Len()) == chunks->size() &&
      cfg_.Embedder->Ready()) {
    auto got = cfg_.Embedder->Embed(ctx, "query", {std::string(query)});
    if (!got) {
      setLastError(fmt::format("embed query: {}", got.error().message()));
    } else if (got->size() == 1) {
      for (const auto& vh : vectors->Search((*got)[0], pool)) {
        const Chunk& c = (*chunks)[static_cast<size_t>(vh.Index)];
        if (!chunkAllowed(roots, c)) continue;
        vec.push_back(Hit{c, static_cast<int>(vec.size()) + 1, vh.Score});
      }
    }
  }
  return Fuse(lex, vec, limit, cfg_.Fuse.MaxTokens, cfg_.Fuse.PerDoc);
}

std::vector<std::string> Service::Terms(int limit) const {
  std::shared_ptr<const std::vector<std::string>> terms;
  {
    std::shared_lock lk(mu_);
    terms = terms_;
  }
  if (limit > 0 && static_cast<size_t>(limit) < terms->size()) {
    return {terms->begin(), terms->begin() + limit};
  }
  return *terms;
}

Status Service::Status() const {
  std::shared_lock lk(mu_);
  recall::Status s;
  s.Docs = docs_;
  s.Chunks = static_cast<int>(chunks_->size());
  s.Embedded = rowsOf(vectors_);
  s.Model = manifest_.Model;
  s.UpdatedAt = manifest_.UpdatedAt;
  s.VectorReady = vectors_ != nullptr && cfg_.Embedder->Ready();
  s.Indexing = indexing_;
  s.LastError = lastError_;
  return s;
}

std::vector<std::string> collectTerms(const std::vector<Chunk>& chunks) {
  struct Stat {
    int count = 0;
    uint32_t firstDoc = 0;
    bool manyDocs = false;
    bool writtenLower = true;
    std::string_view written;  // into the chunk's text
  };
  TermTable keys;
  std::vector<Stat> stats;
  TermTable docs;
  std::string docBuf;
  std::string key;
  uint32_t doc = 0;
  const Chunk* prev = nullptr;
  // A word is a run of word characters; its key is lower-cased as it is read.
  auto scanWords = [&](std::string_view text) {
    size_t start = 0;
    size_t len = 0;
    bool upper = false;
    key.clear();
    auto flush = [&](size_t end) {
      if (len >= 4) {
        bool fresh = false;
        uint32_t id = keys.intern(key, fresh);
        std::string_view word = text.substr(start, end - start);
        if (fresh) stats.push_back(Stat{0, doc, false, !upper, word});
        Stat& st = stats[id];
        ++st.count;
        if (st.firstDoc != doc) st.manyDocs = true;
        if (upper && st.writtenLower) {
          st.written = word;
          st.writtenLower = false;
        }
      }
      key.clear();
      len = 0;
      upper = false;
    };
    size_t i = 0;
    while (i < text.size()) {
      char32_t cp = 0;
      size_t n = base::decodeUtf8(text, i, cp);
      if (n == 0) {
        cp = U'\uFFFD';
        n = 1;
      }
      if (isWordChar(cp)) {
        if (len == 0) start = i;
        ++len;
        char32_t low = cp;
        if (cp >= U'A' && cp <= U'Z') {
          low = cp + 32;
        } else if (cp >= 0x410 && cp <= 0x42F) {
          low = cp + 0x20;
        } else if (cp == 0x401) {
          low = 0x451;
        }
        if (low != cp) upper = true;
        if (low < 0x80) {
          key.push_back(static_cast<char>(low));
        } else {
          base::appendUtf8(key, low);
        }
      } else {
        flush(i);
      }
      i += n;
    }
    flush(text.size());
  };
  for (const auto& c : chunks) {
    if (prev == nullptr || prev->Source != c.Source || prev->DocID != c.DocID) {
      docBuf = docKey(c);
      bool fresh = false;
      doc = docs.intern(docBuf, fresh);
      prev = &c;
    }
    scanWords(c.Title);
    scanWords(c.Text);
  }
  std::vector<uint32_t> kept;
  for (uint32_t id = 0; id < stats.size(); ++id) {
    if (stats[id].manyDocs) kept.push_back(id);
  }
  std::sort(kept.begin(), kept.end(), [&](uint32_t a, uint32_t b) {
    if (stats[a].count != stats[b].count) return stats[a].count > stats[b].count;
    return keys.at(a) < keys.at(b);
  });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (uint32_t id : kept) out.emplace_back(stats[id].written);
  return out;
}

}  // namespace runner::recall
