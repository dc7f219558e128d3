#include "runner/internal/httpapi/rag_http.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/memory/entry.h"
#include "runner/internal/memory/service.h"
#include "runner/internal/rag/rag.h"

namespace runner::httpapi {
namespace json = base::json;

namespace {

// One question, planning and answering included.
constexpr std::chrono::seconds kAskLimit{180};

}  // namespace

bool RagHttp::ragReady(W& w) const {
  if (loop_) return true;
  writeErr(w, 503, "rag_disabled", "the answering loop is not wired on this runner");
  return false;
}

void RagHttp::handleAsk(W& w, R& r) {
  if (!ragReady(w)) return;
  auto endBusy = jobs_.begin();
  struct End {
    std::function<void()>& f;
    ~End() { f(); }
  } end{endBusy};

  // The body is read through the same 1 MiB limit as every other JSON body.
  auto body = decodeJSON(r, {"question", "rounds"});
  if (refuseOversized(w, body)) return;
  std::string question;
  int64_t rounds = 0;
  bool ok = body.has_value();
  if (ok) {
    if (auto q = body->find("question"); q != body->end() && !q->is_null()) {
      ok = q->is_string();
      if (ok) question = q->get<std::string>();
    }
    if (auto n = body->find("rounds"); ok && n != body->end() && !n->is_null()) {
      ok = n->is_number_integer();
      if (ok) rounds = n->get<int64_t>();
    }
  }
  if (!ok) return writeErr(w, 400, "bad_body", "body must be JSON with a `question`");

  rag::Loop loop = *loop_;
  if (rounds > 0) loop.Opts.MaxRounds = rounds > INT32_MAX ? INT32_MAX : static_cast<int>(rounds);
  auto [ctx, cancel] = base::withTimeout(r.context(), kAskLimit);
  rag::Result res = loop.Ask(ctx, question);
  cancel();

  if (mem_) {
    memory::Entry e;
    e.Kind = std::string(memory::kEpisode);
    e.Text = "asked: " + res.Question;
    e.Source = "ask";
    if (res.Chunks) {
      for (const auto& c : *res.Chunks) e.Refs.push_back(c.Ref);
    }
    (void)mem_->Remember(std::move(e));
  }
  writeJSON(w, 200, res.toJSON());
}

std::vector<Route> RagHttp::routes() {
  Rows<RagHttp> on(this);
  // clang-format off
  return {
      {"/ask", {on.post(&RagHttp::handleAsk)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
