#pragma once

// The shared browser sessions: list and open sessions, close one, act, read, screenshot, the
// DevTools address, a person's hold, and installing the browsers on request.

#include <memory>
#include <utility>
#include <vector>

#include "runner/internal/browserpool/pool.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

class BrowserHttp : public HttpFeature {
 public:
  // Without a pool every route answers 503 "browsers_unavailable".
  explicit BrowserHttp(std::shared_ptr<browserpool::Pool> pool) : pool_(std::move(pool)) {}

  std::vector<Route> routes() override;
  void handleBrowserSessions(W& w, R& r);
  void handleBrowserSession(W& w, R& r);
  void handleBrowserAct(W& w, R& r);
  void handleBrowserRead(W& w, R& r);
  void handleBrowserShot(W& w, R& r);
  void handleBrowserCdp(W& w, R& r);
  void handleBrowserHold(W& w, R& r);
  void handleBrowserInstall(W& w, R& r);

 private:
  void list(W& w);
  void open(W& w, R& r);

  std::shared_ptr<browserpool::Pool> pool_;
};

// The answer of a failed pool call: 404 "no_session", 409 "human_holds", 503 "browsers_missing",
// else 502 "browser_failed"; the message is the error's text.
void browserErr(W& w, const base::Error& err);

}  // namespace runner::httpapi
