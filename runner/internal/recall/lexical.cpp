#include "runner/internal/recall/lexical.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

namespace runner::recall {
namespace {

constexpr const char* kTokenizer = "recall_blank";
constexpr const char* kScore = "recall_score";
constexpr const char* kSearchSql =
    "SELECT rowid, recall_score(lex, ?1) FROM lex WHERE lex MATCH ?2";

// The index holds exactly our tokens and keys, so its tokenizer only cuts at blanks.
int blankCreate(void*, const char**, int, Fts5Tokenizer** out) {
  static int marker = 0;
  *out = reinterpret_cast<Fts5Tokenizer*>(&marker);
  return SQLITE_OK;
}
void blankDelete(Fts5Tokenizer*) {}
int blankTokenize(Fts5Tokenizer*, void* ctx, int, const char* text, int n,
                  int (*token)(void*, int, const char*, int, int, int)) {
  int i = 0;
  while (i < n) {
    while (i < n && text[i] == ' ') ++i;
    int start = i;
    while (i < n && text[i] != ' ') ++i;
    if (i > start) {
      int rc = token(ctx, 0, text + start, i - start, start, i);
      if (rc != SQLITE_OK) return rc;
    }
  }
  return SQLITE_OK;
}

// What one query needs of the whole index, bound to its statement as a pointer.
struct QueryPlan {
  std::vector<int> column;   // per phrase: 0 exact, 1 folded
  std::vector<double> docs;  // per phrase: chunks holding it
  std::vector<double> tf;    // scratch, per phrase
};
constexpr const char* kPlanType = "recall_query_plan";

// recall_score(lex, plan): the query's BM25 score of the current row.
void scoreRow(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int nArg,
              sqlite3_value** args) {
  const auto* shape = static_cast<const Lexical::Shape*>(api->xUserData(fts));
  auto* plan =
      nArg == 1 ? static_cast<QueryPlan*>(sqlite3_value_pointer(args[0], kPlanType)) : nullptr;
  if (shape == nullptr || plan == nullptr ||
      plan->column.size() != static_cast<size_t>(api->xPhraseCount(fts))) {
    sqlite3_result_error(out, "recall_score: no query plan", -1);
    return;
  }
  std::fill(plan->tf.begin(), plan->tf.end(), 0.0);
  int inst = 0;
  int rc = api->xInstCount(fts, &inst);
  for (int i = 0; i < inst && rc == SQLITE_OK; ++i) {
    int phrase = 0;
    int col = 0;
    int off = 0;
    rc = api->xInst(fts, i, &phrase, &col, &off);
    if (rc == SQLITE_OK && col == plan->column[static_cast<size_t>(phrase)]) {
      plan->tf[static_cast<size_t>(phrase)] += 1;
    }
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(out, rc);
    return;
  }
  // The lengths are kept beside the table, so no row's size is looked up in it.
  auto row = static_cast<size_t>(api->xRowid(fts));
  double len = row < shape->lengths.size() ? shape->lengths[row] : 0;
  double score = 0;
  for (size_t i = 0; i < plan->tf.size(); ++i) {
    if (plan->tf[i] == 0) continue;
    score += accumulate(plan->docs[i], shape->rows, plan->tf[i], len, shape->avg,
                        plan->column[i] == 0 ? 1.0 : 0.5);
  }
  sqlite3_result_double(out, score);
}

fts5_api* fts5Of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

bool registerOurs(sqlite3* db, const Lexical::Shape* shape) {
  fts5_api* api = fts5Of(db);
  if (api == nullptr) return false;
  fts5_tokenizer tok{blankCreate, blankDelete, blankTokenize};
  if (api->xCreateTokenizer(api, kTokenizer, nullptr, &tok, nullptr) != SQLITE_OK) return false;
  return api->xCreateFunction(api, kScore, const_cast<Lexical::Shape*>(shape), scoreRow, nullptr) ==
         SQLITE_OK;
}

void logFailure(sqlite3* db, std::string_view what) {
  fmt::print(stderr, "recall: lexical index: {}: {}\n", what,
             db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

void joinKeys(std::string& out, const std::vector<std::string>& keys) {
  out.clear();
  for (const auto& k : keys) {
    if (!out.empty()) out += ' ';
    out += k;
  }
}

// One phrase of a MATCH expression: the key in double quotes, quotes doubled.
void appendPhrase(std::string& out, char column, std::string_view key) {
  if (!out.empty()) out += " OR ";
  out += column;
  out += " : \"";
  for (char c : key) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

double accumulate(double n, double N, double tf, double L, double A, double weight) {
  double idf = std::log(1 + (N - n + 0.5) / (n + 0.5));
  return idf * weight * (2.2 * tf) / (1.2 * (0.25 + 0.75 * L / A) + tf);
}

struct Lexical::Owner {
  sqlite3* db = nullptr;
  ~Owner() { sqlite3_close_v2(db); }
};

struct Lexical::Reader {
  sqlite3* db = nullptr;
  sqlite3_stmt* search = nullptr;
  ~Reader() {
    sqlite3_finalize(search);
    sqlite3_close_v2(db);
  }
};

Lexical::Lexical(std::shared_ptr<const std::vector<Chunk>> chunks) : chunks_(std::move(chunks)) {}

// The readers map the owner's pages, so they close first.
Lexical::~Lexical() { idle_.clear(); }

std::shared_ptr<const Lexical> NewLexical(std::vector<Chunk> chunks) {
  return NewLexical(std::make_shared<const std::vector<Chunk>>(std::move(chunks)));
}

std::shared_ptr<const Lexical> NewLexical(std::shared_ptr<const std::vector<Chunk>> chunks) {
  // SQLite's allocation statistics take one process-wide lock per allocation, which would
  // serialise the readers; the setting only takes before SQLite's first use.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  if (chunks == nullptr) chunks = std::make_shared<const std::vector<Chunk>>();
  std::shared_ptr<Lexical> lex(new Lexical(chunks));
  if (chunks->empty()) return lex;

  // A private in-memory database of the memdb kind keeps its pages in one block, which the
  // readers then open read-only without a copy.
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2("file:recall-lexical?vfs=memdb", &db, flags, nullptr) != SQLITE_OK) {
    logFailure(db, "open");
    sqlite3_close_v2(db);
    return lex;
  }
  lex->owner_ = std::make_unique<Lexical::Owner>(db);
  sqlite3_int64 limit = std::numeric_limits<sqlite3_int64>::max();
  sqlite3_file_control(db, "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
  if (!registerOurs(db, nullptr)) {
    logFailure(db, "register");
    return lex;
  }
  const char* setup =
      "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
      "CREATE VIRTUAL TABLE lex USING fts5(t, f, tokenize='recall_blank', content='', "
      "columnsize=0);"
      "BEGIN;";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    logFailure(db, "create");
    return lex;
  }
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO lex(rowid, t, f) VALUES(?1, ?2, ?3)", -1, &insert,
                         nullptr) != SQLITE_OK) {
    logFailure(db, "prepare");
    return lex;
  }
  std::vector<std::string> exact;
  std::vector<std::string> folded;
  std::string exactText;
  std::string foldedText;
  bool ok = true;
  for (size_t i = 0; i < chunks->size() && ok; ++i) {
    const Chunk& c = (*chunks)[i];
    exact = Tokens(c.Title + " " + c.Text);
    folded.clear();
    for (const auto& t : exact) {
      std::string f = Fold(t);
      if (!f.empty()) folded.push_back(std::move(f));
    }
    lex->shape_.lengths.push_back(static_cast<double>(exact.size()));
    joinKeys(exactText, exact);
    joinKeys(foldedText, folded);
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_text(insert, 2, exactText.data(), static_cast<int>(exactText.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, foldedText.data(), static_cast<int>(foldedText.size()),
                      SQLITE_STATIC);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // One merged segment per term makes every search read a single doclist.
  if (!ok || sqlite3_exec(db, "COMMIT; INSERT INTO lex(lex) VALUES('optimize');", nullptr, nullptr,
                          nullptr) != SQLITE_OK) {
    logFailure(db, "fill");
    return lex;
  }
  // Each key's number of chunks, read once from the index's vocabulary.
  sqlite3_stmt* vocab = nullptr;
  if (sqlite3_exec(db, "CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, 'lex', 'col');",
                   nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT term, col, doc FROM temp.vocab", -1, &vocab, nullptr) !=
          SQLITE_OK) {
    logFailure(db, "vocabulary");
    return lex;
  }
  while (sqlite3_step(vocab) == SQLITE_ROW) {
    const auto* term = reinterpret_cast<const char*>(sqlite3_column_text(vocab, 0));
    std::string_view col(reinterpret_cast<const char*>(sqlite3_column_text(vocab, 1)));
    lex->shape_.docs[col == "f" ? 1 : 0].emplace(
        std::string(term, static_cast<size_t>(sqlite3_column_bytes(vocab, 0))),
        sqlite3_column_double(vocab, 2));
  }
  sqlite3_finalize(vocab);
  sqlite3_exec(db, "DROP TABLE temp.vocab;", nullptr, nullptr, nullptr);
  double total = 0;
  for (double l : lex->shape_.lengths) total += l;
  lex->shape_.rows = static_cast<double>(chunks->size());
  lex->shape_.avg = std::max(total / lex->shape_.rows, 1.0);
  sqlite3_int64 size = 0;
  const unsigned char* pages = sqlite3_serialize(db, "main", &size, SQLITE_SERIALIZE_NOCOPY);
  if (pages == nullptr) {
    logFailure(db, "serialize");
    return lex;
  }
  lex->pages_ = pages;
  lex->pagesSize_ = size;
  return lex;
}

std::unique_ptr<Lexical::Reader> Lexical::takeReader() const {
  {
    std::lock_guard lk(poolMu_);
    if (!idle_.empty()) {
      auto r = std::move(idle_.back());
      idle_.pop_back();
      return r;
    }
  }
  auto r = std::make_unique<Reader>();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(":memory:", &r->db, flags, nullptr) != SQLITE_OK ||
      !registerOurs(r->db, &shape_)) {
    logFailure(r->db, "open reader");
    return nullptr;
  }
  // The pages are never written again, so every reader maps them as they are.
  auto* data = const_cast<unsigned char*>(pages_);
  if (sqlite3_deserialize(r->db, "main", data, pagesSize_, pagesSize_,
                          SQLITE_DESERIALIZE_READONLY) != SQLITE_OK ||
      sqlite3_exec(r->db, "PRAGMA mmap_size=2147418112;", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(r->db, kSearchSql, -1, &r->search, nullptr) != SQLITE_OK) {
    logFailure(r->db, "open reader");
    return nullptr;
  }
  return r;
}

void Lexical::giveBack(std::unique_ptr<Reader> r) const {
  sqlite3_reset(r->search);
  sqlite3_clear_bindings(r->search);
  std::lock_guard lk(poolMu_);
  idle_.push_back(std::move(r));
}

std::vector<Hit> Lexical::Search(std::string_view query, int k) const {
  std::vector<Hit> hits;
  if (chunks_->empty() || k <= 0 || pages_ == nullptr) return hits;
  std::string match;
  QueryPlan plan;
  auto addPhrase = [&](int column, const std::string& key) {
    appendPhrase(match, column == 0 ? 't' : 'f', key);
    plan.column.push_back(column);
    auto it = shape_.docs[column].find(key);
    plan.docs.push_back(it == shape_.docs[column].end() ? 0 : it->second);
  };
  for (const auto& token : Tokens(query)) {
    addPhrase(0, token);
    std::string f = Fold(token);
    if (!f.empty()) addPhrase(1, f);
  }
  if (match.empty()) return hits;
  plan.tf.assign(plan.column.size(), 0);

  auto reader = takeReader();
  if (reader == nullptr) return hits;
  sqlite3_stmt* st = reader->search;
  sqlite3_bind_pointer(st, 1, &plan, kPlanType, nullptr);
  sqlite3_bind_text(st, 2, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
  std::vector<std::pair<double, size_t>> scored;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto row = static_cast<size_t>(sqlite3_column_int64(st, 0));
    if (row < chunks_->size()) scored.emplace_back(sqlite3_column_double(st, 1), row);
  }
  if (rc != SQLITE_DONE) {
    logFailure(reader->db, "search");
    scored.clear();
  }
  giveBack(std::move(reader));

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
