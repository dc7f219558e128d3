#pragma once

// A browser driver that keeps its sessions in memory, for tests of what stands on the pool. An
// open can be held back until released, made to fail, or report no DevTools port.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runner/internal/browserpool/pool.h"

namespace testsupport {

using runner::browserpool::ActResult;
using runner::browserpool::ErrNoSession;
using runner::browserpool::Options;
using runner::browserpool::Point;
using runner::browserpool::ReadKind;

class FakeBrowserDriver : public runner::browserpool::Driver {
 public:
  base::Result<ActResult> Act(const base::Context&, const std::string& id,
                              const runner::browserpool::Act& act) override {
    std::lock_guard lock(mu);
    if (!open.contains(id)) return base::fail(base::Error(ErrNoSession));
    if (act.kind == "hover") return base::fail(base::Error("browser act: unknown kind \"hover\""));
    ActResult r;
    if (act.kind == "goto") urls[id] = act.url;
    if (act.kind == "click" && act.selector.empty()) r.cursor = Point{act.x, act.y};
    r.url = urls[id];
    return r;
  }
  std::string CDP(const std::string& id) override {
    std::lock_guard lock(mu);
    if (noPort) return "";
    return cdp.empty() ? "http://127.0.0.1:9" + id.substr(1) : cdp;
  }
  base::Status Close(const base::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    closed.push_back(id);
    if (open.erase(id) == 0) return base::fail(base::Error(ErrNoSession));
    if (dead.contains(id)) return base::fail(base::Error("browser has been closed"));
    return {};
  }
  base::Status Open(const base::Context&, const std::string& id, const Options& o) override {
    std::unique_lock lock(mu);
    profiles.push_back(o.Profile);
    ++opening;
    cv.notify_all();
    cv.wait(lock, [&] { return !holdOpens; });
    --opening;
    if (failNext) {
      failNext = false;
      return base::fail(base::Error("launch failed"));
    }
    open.insert(id);
    urls[id] = "about:blank";
    return {};
  }
  base::Result<std::string> Read(const base::Context&, const std::string& id,
                                 const ReadKind& kind) override {
    std::lock_guard lock(mu);
    if (!open.contains(id)) return base::fail(base::Error(ErrNoSession));
    return "read:" + kind;
  }
  bool Ready() override { return ready; }
  base::Result<runner::browserpool::Shot> Shot(const base::Context&,
                                               const std::string& id) override {
    std::lock_guard lock(mu);
    if (!open.contains(id)) return base::fail(base::Error(ErrNoSession));
    return runner::browserpool::Shot{"jpeg", "image/jpeg", 1280, 800, {}};
  }
  std::string URL(const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = urls.find(id);
    return it == urls.end() ? "" : it->second;
  }

  void release() {
    std::lock_guard lock(mu);
    holdOpens = false;
    cv.notify_all();
  }
  void waitOpening(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return opening >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> ready{true};
  bool holdOpens = false;
  bool failNext = false;
  bool noPort = false;
  // The DevTools address of every session; "" gives each one of its own.
  std::string cdp;
  int opening = 0;
  std::set<std::string> open;
  std::set<std::string> dead;
  std::map<std::string, std::string> urls;
  std::vector<std::string> profiles;
  std::vector<std::string> closed;
};

}  // namespace testsupport
