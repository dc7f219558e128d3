#pragma once

// The work journal's routes: its events (folded or the whole history), appending one, status and
// file counts, and the agent sessions of this machine with their human turns. The session routes
// need no journal.

#include <memory>
#include <utility>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/journal/store.h"

namespace runner::httpapi {

class JournalHttp : public HttpFeature {
 public:
  // `journal` may be absent: the runner could not open it.
  explicit JournalHttp(std::shared_ptr<journal::Journal> journal) : journal_(std::move(journal)) {}

  std::vector<Route> routes() override;
  void handleJournalList(W& w, R& r);
  void handleJournalAppend(W& w, R& r);
  void handleJournalStats(W& w, R& r);
  void handleJournalSessions(W& w, R& r);
  void handleJournalSaid(W& w, R& r);

 private:
  bool available(W& w) const;

  std::shared_ptr<journal::Journal> journal_;
};

// The readers' filter from the query string; there is no kind filter over HTTP.
journal::Query journalQuery(const R& r);

}  // namespace runner::httpapi
