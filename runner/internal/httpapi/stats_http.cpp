#include "runner/internal/httpapi/stats_http.h"

#include "runner/internal/httpapi/answer.h"
#include "runner/internal/stats/stats.h"
#include "runner/internal/terminal/registry.h"
#include "runner/internal/terminal/transcript.h"

namespace runner::httpapi {

void StatsHttp::handleStats(W& w, R& r) {
  base::json::Value rows = base::json::Value::array();
  int64_t rss = 0;
  double cpu = 0;
  if (terms_) {
    for (const auto& row : terms_->AllSessions()) {
      rss += row.rssKb;
      cpu += row.cpu;
      rows.push_back(row.toJSON());
    }
  }
  stats::Machine machine = stats::MachineInfo(r.context());
  base::json::Value total = base::json::Value::object();
  total["rssKb"] = rss;
  total["cpu"] = cpu;
  base::json::Value out = base::json::Value::object();
  out["machine"] = machine.toJSON();
  out["sessions"] = std::move(rows);
  out["total"] = std::move(total);
  writeJSON(w, 200, out);
}

std::vector<Route> StatsHttp::routes() {
  Rows<StatsHttp> on(this);
  // clang-format off
  return {
      {"/stats", {on.get(&StatsHttp::handleStats)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
