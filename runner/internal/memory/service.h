#pragma once

// The assistant's memory service: remembering with de-duplication, recalling what is worth a
// prompt, and folding old episodes into one summary through the model.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "runner/internal/llm/client.h"
#include "runner/internal/memory/entry.h"
#include "runner/internal/memory/store.h"

namespace runner::memory {

class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual bool Ready() const = 0;
  // One text over the episodes, oldest first.
  virtual base::Result<std::string> Summarize(const base::Context& ctx,
                                              const std::vector<Entry>& episodes) const = 0;
};

// The system text of the summarizer's model call.
extern const std::string_view kSummarySystem;

class ModelSummarizer : public Summarizer {
 public:
  ModelSummarizer(std::shared_ptr<const llm::Completer> client, int maxTokens)
      : Client(std::move(client)), MaxTokens(maxTokens) {}

  bool Ready() const override { return Client != nullptr && Client->Ready(); }
  base::Result<std::string> Summarize(const base::Context& ctx,
                                      const std::vector<Entry>& episodes) const override;

  std::shared_ptr<const llm::Completer> Client;
  int MaxTokens = 0;  // <= 0 means 300
};

using Clock = std::function<base::SysTime()>;

class Service {
 public:
  // `summarizer` may be absent; an absent clock is the system clock.
  Service(std::shared_ptr<Store> store, std::shared_ptr<const Summarizer> summarizer,
          Clock now = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Stores the entry unless an equal fact or summary is there already; gives what is stored.
  base::Result<Entry> Remember(Entry e);
  // The entries for a prompt, best first (limit <= 0: 12).
  base::Result<std::vector<Entry>> Recall(int limit);
  // The new summary over the uncovered episodes a day old or older, when there are at least four;
  // none when there is nothing to fold or no ready summarizer.
  base::Result<std::optional<Entry>> Consolidate(const base::Context& ctx);

  const std::shared_ptr<Store>& store() const { return store_; }

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<const Summarizer> summarizer_;
  Clock now_;
  // Each held from the read of the file to the append, so two remembers of one fact append it
  // once and two consolidations never fold the same episodes; the two do not touch each other's
  // lines and so do not wait for each other.
  std::mutex remember_;
  std::mutex consolidate_;
};

}  // namespace runner::memory
