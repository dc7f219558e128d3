#include "runner/internal/memory/service.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_set>

#include "base/strings.h"

namespace runner::memory {

const std::string_view kSummarySystem =
    "You fold one day of an assistant's episodic memory into a single short paragraph.\n"
    "\n"
    "Rules:\n"
    "- Keep what would still matter in a month: decisions, what was built, what broke, what was "
    "decided against.\n"
    "- Drop the mechanics: which button was clicked, how many times something was re-run.\n"
    "- Do not infer habits or traits about the person. Record what happened, not what it means.\n"
    "- Do not invent anything that is not in the episodes.\n"
    "- Write in the language the episodes are written in.\n"
    "- One paragraph, no list, no preamble.";

namespace {

constexpr int64_t kFoldAge = 86400;
// The episodes' text one consolidation sends to the model at most.
constexpr size_t kFoldPromptBytes = 64u << 10;

int64_t unixSeconds(base::SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

base::Result<std::string> ModelSummarizer::Summarize(const base::Context& ctx,
                                                     const std::vector<Entry>& episodes) const {
  if (!Ready()) return base::fail(base::Error("memory: no summarizer model"));
  if (episodes.empty()) return std::string();
  std::string user = "Episodes of " + localTime(episodes.front().At, "%Y-%m-%d") + ":\n\n";
  for (const auto& e : episodes) {
    user += "- [" + localTime(e.At, "%H:%M") + "] " + e.Text;
    if (!e.Refs.empty()) {
      user += " (";
      for (size_t i = 0; i < e.Refs.size(); ++i) {
        if (i > 0) user += ", ";
        user += e.Refs[i];
      }
      user += ")";
    }
    user += "\n";
  }
  return Client->Complete(ctx, kSummarySystem, user, MaxTokens <= 0 ? 300 : MaxTokens);
}

Service::Service(std::shared_ptr<Store> store, std::shared_ptr<const Summarizer> summarizer,
                 Clock now)
    : store_(std::move(store)), summarizer_(std::move(summarizer)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

base::Result<Entry> Service::Remember(Entry e) {
  if (base::trimView(e.Text).empty()) return base::fail(base::Error("memory: empty text"));
  if (e.Kind.empty()) e.Kind = std::string(kFact);
  if (e.At == 0) e.At = unixSeconds(now_());
  e.ID = IDFor(e.Kind, e.Text);
  if (e.Salience == 0) e.Salience = defaultSalience(e.Kind);

  std::lock_guard lk(remember_);
  if (e.Kind == kEpisode) {
    // The same words at another second are another episode.
    e.ID = IDFor(kEpisode, std::to_string(e.At) + "|" + e.Text);
  } else if (auto existing = store_->Find(e.ID); existing && *existing) {
    return std::move(**existing);
  }
  return store_->Append(e);
}

base::Result<std::vector<Entry>> Service::Recall(int limit) {
  auto all = store_->List(0);
  if (!all) return base::fail(all.error());
  return Select(std::move(*all), now_(), limit);
}

base::Result<std::optional<Entry>> Service::Consolidate(const base::Context& ctx) {
  if (!summarizer_ || !summarizer_->Ready()) return std::optional<Entry>{};
  std::lock_guard lk(consolidate_);
  auto all = store_->List(0);
  if (!all) return base::fail(all.error());
  std::vector<std::string> coveredList = coveredIDs(*all);
  std::unordered_set<std::string> covered(coveredList.begin(), coveredList.end());
  const int64_t now = unixSeconds(now_());
  std::vector<Entry> candidates;
  for (const auto& e : *all) {
    if (e.Kind == kEpisode && !covered.contains(e.ID) && now - e.At >= kFoldAge) {
      candidates.push_back(e);
    }
  }
  if (candidates.size() < 4) return std::optional<Entry>{};
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Entry& a, const Entry& b) { return a.At < b.At; });
  // One fold takes the oldest episodes that fit the prompt; the rest wait for the next.
  size_t bytes = 0;
  size_t fit = 0;
  for (; fit < candidates.size(); ++fit) {
    bytes += candidates[fit].Text.size();
    for (const auto& r : candidates[fit].Refs) bytes += r.size();
    if (fit > 0 && bytes > kFoldPromptBytes) break;
  }
  candidates.resize(fit);

  auto text = summarizer_->Summarize(ctx, candidates);
  if (!text) return base::fail(text.error());
  std::string trimmed = base::trim(*text);
  if (trimmed.empty()) return std::optional<Entry>{};

  Entry summary;
  summary.Kind = std::string(kSummary);
  summary.Text = std::move(trimmed);
  summary.Source = "consolidation";
  std::set<std::string> refs;
  for (const auto& c : candidates) {
    refs.insert(c.Refs.begin(), c.Refs.end());
    summary.Covers.push_back(c.ID);
  }
  summary.Refs.assign(refs.begin(), refs.end());
  summary.At = candidates.back().At;
  summary.Salience = 0.85;
  auto stored = store_->Append(summary);
  if (!stored) return base::fail(stored.error());
  return std::optional<Entry>(std::move(*stored));
}

}  // namespace runner::memory
