#pragma once

// The ask loop: plans search queries for a question, retrieves chunks from the search index over
// a few rounds, keeps the best and lets a model write a short answer that cites them. Without a
// model it still searches, with the question's own words and the titles of what it found.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runner/internal/llm/client.h"
#include "runner/internal/recall/service.h"

namespace runner::rag {

// A search result as the loop sees it. Its JSON keys are capitalised like the index's records.
struct Chunk {
  std::string Key;
  std::string Source;
  std::string Title;
  std::string Ref;
  std::string Text;
  double Score = 0;  // 1 / position in the retrieval that first found it
};
base::json::Value toJSON(const Chunk& c);

// What one round did.
struct Trace {
  int Round = 0;
  std::vector<std::string> Queries;  // sent this round, repeats removed
  int Found = 0;                     // returned by all retrievals of the round
  int New = 0;                       // not seen before for this question
};
base::json::Value toJSON(const Trace& t);

struct Result {
  std::string Question;
  std::string Answer;
  std::optional<std::vector<Chunk>> Chunks;  // none: the loop did not search
  std::optional<std::vector<rag::Trace>> Trace;
  std::string Memory;

  base::json::Value toJSON() const;
};

// Values of 0 or less mean the defaults: 3 rounds, 8 chunks a query, 16 in the end.
struct Options {
  int MaxRounds = 0;
  int PerQuery = 0;
  int Budget = 0;
};

class Retriever {
 public:
  virtual ~Retriever() = default;
  virtual base::Result<std::vector<Chunk>> Retrieve(const base::Context& ctx,
                                                    std::string_view query, int k) const = 0;
};

class Planner {
 public:
  virtual ~Planner() = default;
  virtual base::Result<std::vector<std::string>> Plan(const base::Context& ctx,
                                                      std::string_view question,
                                                      const std::vector<Chunk>& found,
                                                      int round) const = 0;
  virtual bool Ready() const = 0;
};

class Answerer {
 public:
  virtual ~Answerer() = default;
  virtual base::Result<std::string> Answer(const base::Context& ctx, std::string_view question,
                                           const std::vector<Chunk>& chunks,
                                           std::string_view memory) const = 0;
  virtual bool Ready() const = 0;
};

// The system texts of the two model calls.
extern const std::string_view kPlannerSystem;
extern const std::string_view kAnswererSystem;

class ModelPlanner final : public Planner {
 public:
  ModelPlanner(std::shared_ptr<const llm::Completer> client, int maxQueries)
      : Client(std::move(client)), MaxQueries(maxQueries) {}
  base::Result<std::vector<std::string>> Plan(const base::Context& ctx, std::string_view question,
                                              const std::vector<Chunk>& found,
                                              int round) const override;
  bool Ready() const override { return Client != nullptr && Client->Ready(); }

  std::shared_ptr<const llm::Completer> Client;
  int MaxQueries = 0;  // <= 0: 4
};

class ModelAnswerer final : public Answerer {
 public:
  ModelAnswerer(std::shared_ptr<const llm::Completer> client, int maxTokens)
      : Client(std::move(client)), MaxTokens(maxTokens) {}
  base::Result<std::string> Answer(const base::Context& ctx, std::string_view question,
                                   const std::vector<Chunk>& chunks,
                                   std::string_view memory) const override;
  bool Ready() const override { return Client != nullptr && Client->Ready(); }

  std::shared_ptr<const llm::Completer> Client;
  int MaxTokens = 0;  // <= 0: 900
};

// The whole index as the loop's retriever; scores by position.
class recallRetriever final : public Retriever {
 public:
  explicit recallRetriever(std::shared_ptr<recall::RecallService> index)
      : index_(std::move(index)) {}
  base::Result<std::vector<Chunk>> Retrieve(const base::Context& ctx, std::string_view query,
                                            int k) const override;

 private:
  std::shared_ptr<recall::RecallService> index_;
};

// The longest question the loop works with, in bytes: a longer one is cut at a character
// boundary, so one pasted page cannot swell the searches, the model calls or the episode kept of
// it. Of its words, at most kMaxQuestionWords make the word query.
inline constexpr size_t kMaxQuestion = 4096;
inline constexpr size_t kMaxQuestionWords = 32;

struct Loop {
  std::shared_ptr<const rag::Retriever> Retriever;
  std::shared_ptr<const rag::Planner> Planner;    // may be absent
  std::shared_ptr<const rag::Answerer> Answerer;  // may be absent
  std::function<std::string()> Memory;            // may be absent
  Options Opts;

  // Never fails: what failed is left out of the result. The result's question is the trimmed one,
  // cut to kMaxQuestion.
  rag::Result Ask(const base::Context& ctx, std::string_view question) const;

 private:
  std::vector<std::string> firstQueries(const base::Context& ctx, std::string_view question) const;
  std::vector<std::string> nextQueries(const base::Context& ctx, std::string_view question,
                                       const std::vector<Chunk>& found, int round) const;
};

// The question, its first kMaxQuestionWords significant words, and its two longest words of 4
// bytes or more.
std::vector<std::string> FallbackQueries(std::string_view question);
// The titles of the best-scored chunks, at most n.
std::vector<std::string> TermQueries(const std::vector<Chunk>& chunks, int n);
// Lower-cased words of Latin and Russian letters, digits and "._-/", longer than 2 bytes and not
// stop words; repeats remain.
std::vector<std::string> significantWords(std::string_view text);
// The best chunks, at most 3 of one Ref when more than one Ref is among them.
std::vector<Chunk> topChunks(std::vector<Chunk> chunks, int budget);
// The queries of a planner's reply: a JSON array of strings (inside a fence or not), else its
// lines without list marks.
std::vector<std::string> ParseQueries(std::string_view text);
// The text of the first fenced block without its language line; empty without a fence.
std::string insideFence(std::string_view text);
// Trimmed, empty ones and case-insensitive repeats dropped, the first form kept.
std::vector<std::string> clean(const std::vector<std::string>& queries);

}  // namespace runner::rag
