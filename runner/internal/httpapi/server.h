#pragma once

// The one object behind the runner's local HTTP API. It makes what the features share
// (commons.h), builds the feature objects from that and the services it is given
// (service_set.h), installs their rows (routes.cpp) behind the one guard (guard.cpp), and ends
// it all in one order.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/http/mux.h"
#include "runner/internal/fleet/agents.h"
#include "runner/internal/httpapi/commons.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/httpapi/service_set.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::fleet {
class Dispatcher;
class Backlog;
}  // namespace runner::fleet

namespace runner::httpapi {

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Runs Close when it has not run yet.
  ~Server();

  // Installs the route table on the multiplexer.
  void Register(base::http::Mux& mux);
  // The route table in installation order, handlers bound to this server's feature objects.
  std::vector<Route> routeTable();
  // Releases what NewServer made. Runs once; later calls do nothing.
  void Close();
  // The busy figure.
  int64_t Busy() const { return busyCount(); }

  // ---- guard ----
  base::http::Handler wrap(Methods methods, bool open) const;
  base::http::Handler guard(Methods methods) const { return wrap(std::move(methods), false); }
  base::http::Handler open(Methods methods) const { return wrap(std::move(methods), true); }
  bool originAllowed(std::string_view origin) const;
  bool authorized(const R& r) const;

 private:
  friend struct ServerTestAccess;
  friend struct HandlerSeams;
  friend std::unique_ptr<Server> NewServer(std::shared_ptr<workspace::Manager> m, std::string token,
                                           fleet::AgentBinaries bins,
                                           std::shared_ptr<fleet::Dispatcher> disp,
                                           std::vector<ServerOption> options);

  Server(std::string token, std::set<std::string, std::less<>> allowedOrigins,
         std::shared_ptr<fleet::Backlog> backlog)
      : token_(std::move(token)),
        allowedOrigins_(std::move(allowedOrigins)),
        backlog_(std::move(backlog)) {}
  // A sum of separate moments, each count under its own table's lock; no two locks at once.
  int64_t busyCount() const;
  // The feature object of type T (tests reach their seams through it).
  template <class T>
  T& feature() const {
    for (const auto& f : features_) {
      if (auto* p = dynamic_cast<T*>(f.get())) return *p;
    }
    std::abort();
  }

  std::string token_;
  std::set<std::string, std::less<>> allowedOrigins_;
  // Its queue counts in the busy figure.
  std::shared_ptr<fleet::Backlog> backlog_;
  Commons commons_;
  // In the order of the table; made last, gone first.
  std::vector<std::shared_ptr<HttpFeature>> features_;
  std::atomic<bool> closed_{false};
};

// Makes the server: the set of services from the options in the order given, then its own
// parts, then the features. Cannot fail.
std::unique_ptr<Server> NewServer(std::shared_ptr<workspace::Manager> m, std::string token,
                                  fleet::AgentBinaries bins,
                                  std::shared_ptr<fleet::Dispatcher> disp,
                                  std::vector<ServerOption> options = {});

// The feature objects of the route table in its order, each given the services it uses.
std::vector<std::shared_ptr<HttpFeature>> makeFeatures(const ServiceSet& given, Commons& commons,
                                                       std::function<int64_t()> busy,
                                                       bool runnerToken);

}  // namespace runner::httpapi
