#include "runner/internal/rag/rag.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "base/utf8.h"

namespace runner::rag {
namespace json = base::json;

const std::string_view kPlannerSystem =
    "You plan searches over a private index of one person's own work:\n"
    "their source code, documents, notes, and transcripts of their recordings.\n"
    "\n"
    "You do NOT answer the question. You only produce search queries.\n"
    "\n"
    "Rules:\n"
    "- Output a JSON array of strings and nothing else.\n"
    "- Queries must be short: words and identifiers, not sentences.\n"
    "- Prefer the vocabulary that would appear IN THE MATERIAL, not in the question:\n"
    "  a person asks \"why is the map slow\", the code says \"lodLayer\", "
    "\"requestAnimationFrame\", \"reflow\".\n"
    "- Cover different angles: the thing itself, its neighbours, its symptoms.\n"
    "- Never repeat a query that was already asked.";

const std::string_view kAnswererSystem =
    "You answer questions about one person's own work, using ONLY the material given to you.\n"
    "\n"
    "Hard rules:\n"
    "- If the material does not contain the answer, say so plainly. Do not fill the gap from "
    "general knowledge.\n"
    "- Cite what you used: name the file, path or timestamp in square brackets, e.g. "
    "[apps/ui/src/lib/mapBoard.ts] or [demo.mp4 1:02].\n"
    "- Material marked \"described by a model\" is somebody's reading of a picture, not proof — "
    "say \"described as\" when you lean on it.\n"
    "- Material from MOX's own memory is what you remembered, not evidence — treat it as a hint, "
    "and prefer the material.\n"
    "- Be short. The person is looking at their own work and does not need it retold.";

namespace {

constexpr int kDefaultRounds = 3;
constexpr int kDefaultPerQuery = 8;
constexpr int kDefaultBudget = 16;
constexpr int kDefaultQueries = 4;
constexpr int kDefaultAnswerTokens = 900;
constexpr int kPlanTokens = 400;
constexpr size_t kPlanListed = 20;
constexpr int kTermQueries = 3;
constexpr int kPerRef = 3;
constexpr size_t kMaxQueryLine = 120;

constexpr std::array<std::string_view, 29> kStopWords = {
    "как",  "что", "где", "почему", "зачем", "когда", "это",  "для",  "или",   "нет",
    "так",  "тут", "the", "and",    "for",   "why",   "how",  "what", "where", "when",
    "does", "did", "was", "are",    "this",  "that",  "with", "from", "into"};

bool isWordChar(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= 0x430 && c <= 0x44F) ||
         c == 0x451 || c == U'.' || c == U'_' || c == U'-' || c == U'/';
}

void sortByScore(std::vector<Chunk>& chunks) {
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const Chunk& a, const Chunk& b) { return a.Score > b.Score; });
}

// Strips list marks from the start of a reply line: "-*•", digits, ".", space and tab.
std::string_view stripMarks(std::string_view s) {
  constexpr std::string_view kBullet = "•";
  for (;;) {
    if (s.starts_with(kBullet)) {
      s.remove_prefix(kBullet.size());
    } else if (!s.empty() &&
               std::string_view("-*0123456789. \t").find(s[0]) != std::string_view::npos) {
      s.remove_prefix(1);
    } else {
      return s;
    }
  }
}

// The longest head of s of at most max bytes that ends on a character boundary.
std::string_view headOf(std::string_view s, size_t max) {
  size_t end = 0;
  while (end < s.size()) {
    char32_t cp = 0;
    size_t n = base::decodeUtf8(s, end, cp);
    if (n == 0) n = 1;
    if (end + n > max) break;
    end += n;
  }
  return s.substr(0, end);
}

}  // namespace

json::Value toJSON(const Chunk& c) {
  json::Value v = json::Value::object();
  v["Key"] = c.Key;
  v["Source"] = c.Source;
  v["Title"] = c.Title;
  v["Ref"] = c.Ref;
  v["Text"] = c.Text;
  v["Score"] = c.Score;
  return v;
}

json::Value toJSON(const Trace& t) {
  json::Value v = json::Value::object();
  v["round"] = t.Round;
  v["queries"] = t.Queries.empty() ? json::Value() : json::Value(t.Queries);
  v["found"] = t.Found;
  v["new"] = t.New;
  return v;
}

json::Value Result::toJSON() const {
  json::Value v = json::Value::object();
  v["question"] = Question;
  json::omitEmpty(v, "answer", Answer);
  v["chunks"] = json::Value();
  if (Chunks) {
    v["chunks"] = json::Value::array();
    for (const auto& c : *Chunks) v["chunks"].push_back(rag::toJSON(c));
  }
  v["trace"] = json::Value();
  if (Trace) {
    v["trace"] = json::Value::array();
    for (const auto& t : *Trace) v["trace"].push_back(rag::toJSON(t));
  }
  json::omitEmpty(v, "memory", Memory);
  return v;
}

// ---- the loop ----

Result Loop::Ask(const base::Context& ctx, std::string_view question) const {
  Result res;
  res.Question = base::trim(headOf(base::trimView(question), kMaxQuestion));
  if (!Retriever || res.Question.empty()) return res;
  const int maxRounds = Opts.MaxRounds > 0 ? Opts.MaxRounds : kDefaultRounds;
  const int perQuery = Opts.PerQuery > 0 ? Opts.PerQuery : kDefaultPerQuery;
  const int budget = Opts.Budget > 0 ? Opts.Budget : kDefaultBudget;

  std::vector<Chunk> seen;
  std::unordered_set<std::string> seenKeys;
  std::unordered_set<std::string> sent;
  std::vector<rag::Trace> traces;
  std::vector<std::string> queries = firstQueries(ctx, res.Question);
  for (int round = 1;; ++round) {
    rag::Trace t;
    t.Round = round;
    for (const auto& raw : queries) {
      std::string q = base::trim(raw);
      if (q.empty() || !sent.insert(base::lowerUnicode(q)).second) continue;
      t.Queries.push_back(q);
      auto got = Retriever->Retrieve(ctx, q, perQuery);
      if (!got) continue;
      t.Found += static_cast<int>(got->size());
      for (auto& c : *got) {
        if (!seenKeys.insert(c.Key).second) continue;
        seen.push_back(std::move(c));
        ++t.New;
      }
    }
    const bool fresh = t.New > 0;
    traces.push_back(std::move(t));
    if (!fresh || round == maxRounds) break;
    queries = nextQueries(ctx, res.Question, seen, round);
    if (queries.empty()) break;
  }
  res.Chunks = topChunks(seen, budget);
  res.Trace = std::move(traces);
  if (Memory) res.Memory = Memory();
  if (Answerer && Answerer->Ready() && !res.Chunks->empty()) {
    auto answer = Answerer->Answer(ctx, res.Question, *res.Chunks, res.Memory);
    if (answer) res.Answer = base::trim(*answer);
  }
  return res;
}

std::vector<std::string> Loop::firstQueries(const base::Context& ctx,
                                            std::string_view question) const {
  if (Planner && Planner->Ready()) {
    auto planned = Planner->Plan(ctx, question, {}, 0);
    if (planned && !planned->empty()) return *planned;
  }
  return FallbackQueries(question);
}

std::vector<std::string> Loop::nextQueries(const base::Context& ctx, std::string_view question,
                                           const std::vector<Chunk>& found, int round) const {
  if (!Planner || !Planner->Ready()) return TermQueries(found, kTermQueries);
  auto planned = Planner->Plan(ctx, question, found, round);
  if (!planned) return {};
  return *planned;
}

// ---- queries without a model ----

std::vector<std::string> significantWords(std::string_view text) {
  std::string lower = base::lowerUnicode(text);
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (word.size() > 2 &&
        std::find(kStopWords.begin(), kStopWords.end(), word) == kStopWords.end()) {
      words.push_back(word);
    }
    word.clear();
  };
  for (size_t i = 0; i < lower.size();) {
    char32_t cp = 0;
    size_t n = base::decodeUtf8(lower, i, cp);
    if (n == 0) n = 1;
    if (isWordChar(cp)) {
      word.append(lower, i, n);
    } else {
      flush();
    }
    i += n;
  }
  flush();
  return words;
}

std::vector<std::string> FallbackQueries(std::string_view question) {
  std::string q = base::trim(question);
  if (q.empty()) return {};
  std::vector<std::string> out{q};
  std::vector<std::string> words = significantWords(q);
  if (words.size() > 1) {
    const size_t n = std::min(words.size(), kMaxQuestionWords);
    std::string joined = fmt::format("{}", fmt::join(words.begin(), words.begin() + n, " "));
    if (base::lowerUnicode(joined) != base::lowerUnicode(q)) out.push_back(std::move(joined));
  }
  std::vector<std::string> longest = words;
  std::stable_sort(longest.begin(), longest.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (size_t i = 0; i < longest.size() && i < 2; ++i) {
    if (longest[i].size() >= 4) out.push_back(longest[i]);
  }
  return out;
}

std::vector<std::string> TermQueries(const std::vector<Chunk>& chunks, int n) {
  if (chunks.empty() || n <= 0) return {};
  std::vector<Chunk> order = chunks;
  sortByScore(order);
  std::vector<std::string> out;
  for (const auto& c : order) {
    std::string title = base::trim(c.Title);
    if (title.empty()) continue;
    out.push_back(std::move(title));
    if (static_cast<int>(out.size()) == n) break;
  }
  return out;
}

std::vector<Chunk> topChunks(std::vector<Chunk> chunks, int budget) {
  sortByScore(chunks);
  std::unordered_set<std::string> refs;
  for (const auto& c : chunks) refs.insert(c.Ref);
  const bool capped = refs.size() >= 2;
  std::unordered_map<std::string, int> perRef;
  std::vector<Chunk> out;
  for (auto& c : chunks) {
    if (static_cast<int>(out.size()) >= budget) break;
    if (capped && perRef[c.Ref] >= kPerRef) continue;
    ++perRef[c.Ref];
    out.push_back(std::move(c));
  }
  return out;
}

// ---- the planner's reply ----

std::string insideFence(std::string_view text) {
  constexpr std::string_view kFence = "```";
  auto open = text.find(kFence);
  if (open == std::string_view::npos) return "";
  size_t from = open + kFence.size();
  if (auto nl = text.find('\n', from); nl != std::string_view::npos) from = nl + 1;
  auto close = text.find(kFence, from);
  std::string_view inner =
      text.substr(from, close == std::string_view::npos ? std::string_view::npos : close - from);
  return base::trim(inner);
}

std::vector<std::string> clean(const std::vector<std::string>& queries) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : queries) {
    std::string q = base::trim(raw);
    if (q.empty() || !seen.insert(base::lowerUnicode(q)).second) continue;
    out.push_back(std::move(q));
  }
  return out;
}

std::vector<std::string> ParseQueries(std::string_view text) {
  std::string body = base::trim(text);
  if (body.empty()) return {};
  if (std::string fenced = insideFence(body); !fenced.empty()) body = std::move(fenced);
  auto open = body.find('[');
  auto close = body.rfind(']');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    auto arr = json::parse(std::string_view(body).substr(open, close - open + 1));
    if (arr && arr->is_array() &&
        std::all_of(arr->begin(), arr->end(), [](const json::Value& v) { return v.is_string(); })) {
      std::vector<std::string> got;
      for (const auto& v : *arr) got.push_back(v.get<std::string>());
      return clean(got);
    }
  }
  std::vector<std::string> lines;
  for (const auto& raw : base::split(body, '\n')) {
    std::string_view line = stripMarks(base::trimView(raw));
    line = base::trimView(line, "\"'`,");
    if (!line.empty() && line.size() <= kMaxQueryLine) lines.emplace_back(line);
  }
  return clean(lines);
}

// ---- the model's two roles ----

base::Result<std::vector<std::string>> ModelPlanner::Plan(const base::Context& ctx,
                                                          std::string_view question,
                                                          const std::vector<Chunk>& found,
                                                          int round) const {
  if (!Ready()) return base::fail(base::Error("rag: no planner model"));
  const int limit = MaxQueries > 0 ? MaxQueries : kDefaultQueries;
  std::string user = fmt::format("Question: {}\n\n", base::trimView(question));
  if (round != 0) {
    user += "Already found (titles and locations only):\n";
    for (size_t i = 0; i < found.size() && i < kPlanListed; ++i) {
      user += fmt::format("- {} — {}\n", found[i].Title, found[i].Ref);
    }
    user += fmt::format(
        "\nGive up to {} queries for what is still MISSING. Return an empty array if the material "
        "already covers the question.\n",
        limit);
  } else {
    user += fmt::format("Nothing has been searched yet. Give up to {} first queries.\n", limit);
  }
  auto reply = Client->Complete(ctx, kPlannerSystem, user, kPlanTokens);
  if (!reply) return base::fail(reply.error());
  std::vector<std::string> queries = ParseQueries(*reply);
  if (static_cast<int>(queries.size()) > limit) queries.resize(static_cast<size_t>(limit));
  return queries;
}

base::Result<std::string> ModelAnswerer::Answer(const base::Context& ctx, std::string_view question,
                                                const std::vector<Chunk>& chunks,
                                                std::string_view memory) const {
  if (!Ready()) return base::fail(base::Error("rag: no answering model"));
  std::string user;
  if (!base::trimView(memory).empty()) {
    user += memory;
    user += "\n";
  }
  user += "Material:\n\n";
  for (const auto& c : chunks) {
    user += fmt::format("--- {} [{}]\n{}\n\n", c.Title, c.Ref, base::trimView(c.Text));
  }
  user += fmt::format("Question: {}\n", base::trimView(question));
  return Client->Complete(ctx, kAnswererSystem, user,
                          MaxTokens > 0 ? MaxTokens : kDefaultAnswerTokens);
}

// ---- the index as retriever ----

base::Result<std::vector<Chunk>> recallRetriever::Retrieve(const base::Context& ctx,
                                                           std::string_view query, int k) const {
  if (!index_) return base::fail(base::Error("rag: no index"));
  auto found = index_->Recall(ctx, query, k);
  if (!found) return base::fail(found.error());
  std::vector<Chunk> out;
  out.reserve(found->Chunks.size());
  for (size_t i = 0; i < found->Chunks.size(); ++i) {
    const auto& c = found->Chunks[i];
    out.push_back(Chunk{c.Key, c.Source, c.Title, c.Ref, c.Text, 1.0 / static_cast<double>(i + 1)});
  }
  return out;
}

}  // namespace runner::rag
