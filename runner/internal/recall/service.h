#pragma once

// The recall index service: keeps the search index over the documents of its sources, rebuilds
// it incrementally, answers hybrid searches, lists the vocabulary and reports its state.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_set.h"
#include "runner/internal/recall/fuse.h"
#include "runner/internal/recall/lexical.h"
#include "runner/internal/recall/text.h"
#include "runner/internal/recall/vectors.h"

namespace runner::recall {

// The longest search query taken, in bytes and in search terms (Tokens): the cost of a search
// grows with its terms, and a question longer than these is no better a search.
inline constexpr size_t kMaxQueryBytes = 4096;
inline constexpr size_t kMaxQueryTerms = 64;

// Success when the query is within both limits; else the error says which it passes.
base::Status checkQuery(std::string_view query);

// The index's description, stored beside it.
struct Manifest {
  std::string Model;  // "" when the index has no vectors
  int Dim = 0;        // 0 when the index has no vectors
  int64_t UpdatedAt = 0;
  std::map<std::string, std::string> DocHashes;  // "<source>:<doc id>" to Hash of the text

  bool operator==(const Manifest&) const = default;
};

// What a source answers: the documents that changed, with their text, and the IDs of the rest.
struct SourceDocs {
  std::vector<Doc> changed;
  std::vector<std::string> unchanged;
};

// A producer of documents. `known` maps "<ID()>:<doc id>" of each indexed document to the Hash of
// its text; every document missing there or with another hash comes back in full.
class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<SourceDocs> Docs(const base::Context& ctx,
                                        const std::map<std::string, std::string>& known) = 0;
  virtual std::string ID() const = 0;
};

using Vector = std::vector<float>;

// Turns texts into vectors; kind is "passage" for index texts and "query" for a search query.
class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual int Dim() const = 0;
  virtual base::Result<std::vector<Vector>> Embed(const base::Context& ctx, std::string_view kind,
                                                  const std::vector<std::string>& texts) = 0;
  virtual std::string Model() const = 0;
  virtual bool Ready() const = 0;
};

// The embedder when there is no embedding program.
class NoEmbedder final : public Embedder {
 public:
  int Dim() const override { return 0; }
  base::Result<std::vector<Vector>> Embed(const base::Context&, std::string_view,
                                          const std::vector<std::string>&) override {
    return base::fail(base::Error("recall: no embedder"));
  }
  std::string Model() const override { return ""; }
  bool Ready() const override { return false; }
};

// A stored index.
struct Stored {
  std::vector<recall::Chunk> chunks;
  std::shared_ptr<const Vectors> vectors;  // absent: no vectors
  recall::Manifest manifest;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<Stored> Load() = 0;
  virtual base::Status Save(const std::vector<recall::Chunk>& chunks,
                            const std::shared_ptr<const Vectors>& vectors,
                            const recall::Manifest& manifest) = 0;
};

struct Config {
  std::vector<std::shared_ptr<recall::Source>> Sources;  // walked in this order
  std::shared_ptr<recall::Embedder> Embedder;            // NoEmbedder when null
  std::shared_ptr<recall::Store> Store;                  // null: nothing loaded or saved
  ChunkOpts Chunk;
  FuseOpts Fuse;
};

struct Status {
  int Docs = 0;
  int Chunks = 0;
  int Embedded = 0;
  std::string Model;
  int64_t UpdatedAt = 0;
  bool VectorReady = false;
  bool Indexing = false;
  std::string LastError;

  base::json::Value toJSON() const;
};

// What the HTTP routes and the ask loop hold of the index.
class RecallService {
 public:
  virtual ~RecallService() = default;
  virtual base::Result<recall::Result> Recall(const base::Context& ctx, std::string_view query,
                                              int limit) = 0;
  // Only chunks of the source "files" at or below one of `roots`.
  virtual base::Result<recall::Result> RecallWithin(const base::Context& ctx,
                                                    std::string_view query, int limit,
                                                    const std::vector<std::string>& roots) = 0;
  virtual base::Status Reindex(const base::Context& ctx) = 0;
  virtual recall::Status Status() const = 0;
  virtual std::vector<std::string> Terms(int limit) const = 0;
  // Runs Reindex on a thread of the service and then `done`, also when no thread could be had
  // or the service has closed. The reindex is cut short only by Close.
  virtual void ReindexInBackground(std::function<void()> done) = 0;
};

class Service final : public RecallService {
 public:
  explicit Service(Config cfg);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Runs Close.
  ~Service() override;

  base::Status Load();
  // At most one pass runs at a time. A caller that comes while one runs waits for the next pass,
  // which starts once the running one ends and serves every caller that came meanwhile; a caller
  // whose context ends while it waits gets the context's error.
  base::Status Reindex(const base::Context& ctx) override;
  base::Result<recall::Result> Recall(const base::Context& ctx, std::string_view query,
                                      int limit) override;
  base::Result<recall::Result> RecallWithin(const base::Context& ctx, std::string_view query,
                                            int limit,
                                            const std::vector<std::string>& roots) override;
  std::vector<std::string> Terms(int limit) const override;
  recall::Status Status() const override;
  // A request that a pass yet to start will serve already ends at once, without a thread.
  void ReindexInBackground(std::function<void()> done) override;
  // Cancels the background reindexes and waits for them; later ones run nothing.
  void Close();

 private:
  using Chunks = std::shared_ptr<const std::vector<recall::Chunk>>;
  using Rows = std::vector<Vector>;

  base::Status reindexOnce(const base::Context& ctx);
  void publish(Chunks chunks, std::shared_ptr<const Vectors> vectors, recall::Manifest manifest);
  // What publish builds from a list of chunks: the lexical index, the vocabulary and the number
  // of distinct documents.
  struct Built {
    std::shared_ptr<const Lexical> lexical;
    std::shared_ptr<const std::vector<std::string>> terms;
    int docs = 0;
  };
  // Publishes chunks whose index is already built (the published list itself, unchanged).
  void publishBuilt(Chunks chunks, std::shared_ptr<const Vectors> vectors,
                    recall::Manifest manifest, Built built);
  base::Result<std::shared_ptr<const Vectors>> embedMissing(
      const base::Context& ctx, const std::vector<recall::Chunk>& chunks, Rows& rows);
  void setIndexing(bool on);
  void setLastError(std::string text);
  std::vector<Hit> filterHits(std::vector<Hit> hits, const std::vector<std::string>& roots) const;

  Config cfg_;
  // The passes: callers count in `asked_`; a pass serves every caller counted before it started.
  std::mutex runMu_;
  std::condition_variable runCv_;
  bool running_ = false;
  uint64_t asked_ = 0;
  uint64_t served_ = 0;  // the count the last ended pass served up to
  base::Status lastPass_;
  bool backgroundWaits_ = false;  // a background request waits for a pass that has not started
  mutable std::shared_mutex mu_;
  Chunks chunks_;
  std::shared_ptr<const Lexical> lexical_;
  std::shared_ptr<const Vectors> vectors_;
  recall::Manifest manifest_;
  std::shared_ptr<const std::vector<std::string>> terms_;
  int docs_ = 0;  // distinct document keys among chunks_
  bool indexing_ = false;
  std::string lastError_;
  base::Context life_;
  base::CancelFunc endLife_;
  // Last, so its threads are joined before anything they use goes.
  base::TaskSet background_;
};

// The vocabulary: words of 4 or more characters found in at least 2 documents, most frequent
// first, each in its first capitalised form (else its first form).
std::vector<std::string> collectTerms(const std::vector<Chunk>& chunks);

// True when the chunk may be shown under the given roots ("/" separating path names).
bool chunkAllowed(const std::vector<std::string>& roots, const Chunk& chunk);

}  // namespace runner::recall
