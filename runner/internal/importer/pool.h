#pragma once

// Started language servers, one per repository root and language, kept for reuse by every
// expansion of that root and closed after a stretch without use; and the probe registry that
// finds the probe of a node's language.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runner/internal/importer/doors.h"
#include "runner/internal/importer/map_types.h"
#include "runner/internal/lsp/client.h"

namespace runner::importer {

// A started and greeted language-server connection. Calls may run on it from many threads.
class Conn {
 public:
  virtual ~Conn() = default;
  // A non-null answer is stored in `result` when given.
  virtual base::Status Call(const base::Context& ctx, std::string_view method,
                            const base::json::Value& params, base::json::Value* result) = 0;
  virtual base::Status Close() = 0;
  virtual base::Status DidOpen(std::string_view uri, std::string_view languageId,
                               std::string_view text) = 0;
  virtual base::Status Notify(std::string_view method, const base::json::Value& params) = 0;
  // True once the server has gone: such a connection can answer nothing any more.
  virtual bool Exited() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

using StartFunc = std::function<base::Result<ConnPtr>(
    const base::Context& ctx, const std::string& root, const std::string& lang)>;

class Pool {
 public:
  Pool(StartFunc start, base::Duration idle);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The connection of root and language, started under the pool's own context when missing or
  // when its server has exited. One key never gets two starts: later callers wait for the one
  // under way, as long as their context lets them; the pool's lock is never held through a start.
  base::Result<ConnPtr> Get(const base::Context& ctx, const std::string& root,
                            const std::string& lang);
  // Closes every connection; later Gets fail.
  void CloseAll();

 private:
  struct pooled {
    ConnPtr conn;
    base::Clock::time_point due;
  };
  // A start under way and what it came to.
  struct starting {
    bool done = false;
    base::Result<ConnPtr> result = base::fail(base::Error("not started"));
  };
  void evict(const std::string& key, const ConnPtr& conn);
  void runTimers(std::stop_token stop);

  StartFunc start_;
  base::Duration idle_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<std::string, pooled> conns_;
  std::map<std::string, std::shared_ptr<starting>> starts_;
  std::condition_variable_any started_;
  bool closed_ = false;
  std::jthread timers_;  // fires the idle timers of every entry
};

// The client as a Conn; closing the Conn ends its server.
ConnPtr clientConn(std::unique_ptr<lsp::Client> c);

std::shared_ptr<Pool> NewPool(StartFunc start, base::Duration idle);
// A pool of real servers (StartLanguageServer), their programs looked for on PATH, then in
// `binDirs`.
std::shared_ptr<Pool> NewServerPool(base::Duration idle, std::vector<std::string> binDirs);

// Starts the language's server in root and greets it within 60 seconds.
base::Result<ConnPtr> StartLanguageServer(const base::Context& ctx, const std::string& root,
                                          const std::string& lang,
                                          const std::vector<std::string>& binDirs);

struct Expansion {
  std::vector<Node> nodes{};
  std::vector<Edge> edges{};
};

// Takes a node of its language one level deeper.
class Probe {
 public:
  virtual ~Probe() = default;
  virtual std::vector<Door> Doors() const = 0;
  virtual base::Result<Expansion> Expand(const base::Context& ctx, const std::string& root,
                                         const Node& node) = 0;
  virtual std::string Lang() const = 0;
};
using ProbePtr = std::shared_ptr<Probe>;

class Registry {
 public:
  Registry() = default;
  // A later probe of a language replaces an earlier one.
  explicit Registry(const std::vector<ProbePtr>& probes);
  // Looked up trimmed and in lower case; null when no probe has the language.
  ProbePtr For(std::string_view lang) const;

 private:
  std::map<std::string, ProbePtr> probes_;
};

inline Registry NewRegistry(const std::vector<ProbePtr>& probes) { return Registry(probes); }

}  // namespace runner::importer
