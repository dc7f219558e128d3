#pragma once

// A browser driver that keeps its sessions in memory, for tests of what stands on the pool. An
// open can be held back until released, made to fail, or report no DevTools port. Its DevTools
// connections answer a few protocol methods as a browser would (FakeDevTools).

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "runner/internal/browserpool/pool.h"

namespace testsupport {

// A DevTools connection of a stand-in browser: Browser.getVersion, Target.getTargetInfo,
// Target.getTargets and Target.createTarget are answered as Chromium does; every other method
// is answered with {"echo": method, "target": the connection's target} (and the message's
// sessionId kept). The answers go to the sink at once, from the sending thread.
class FakeDevTools : public runner::browserpool::DevTools {
 public:
  FakeDevTools(std::string target, runner::browserpool::DevToolsSink sink)
      : target_(std::move(target)), sink_(std::move(sink)) {}
  base::Status send(std::string_view message) override {
    auto m = base::json::parse(message);
    if (!m || !m->is_object()) return base::fail(base::Error("not a protocol message"));
    using base::json::Value;
    std::string method = m->value("method", std::string());
    Value params = m->value("params", Value::object());
    Value result;
    if (method == "Browser.getVersion") {
      result = Value{{"protocolVersion", "1.3"},
                     {"product", "FakeChrome/1.0"},
                     {"revision", "@fake"},
                     {"userAgent", "FakeAgent"},
                     {"jsVersion", "1.0"}};
    } else if (method == "Target.getTargetInfo") {
      std::string id = params.value("targetId", std::string("browser-1"));
      result = Value{{"targetInfo", Value{{"targetId", id},
                                          {"type", id == "browser-1" ? "browser" : "page"},
                                          {"title", id},
                                          {"url", "about:blank"}}}};
    } else if (method == "Target.getTargets") {
      result = Value{{"targetInfos", Value::array({Value{{"targetId", "page-1"},
                                                         {"type", "page"},
                                                         {"title", "Blank"},
                                                         {"url", "about:blank"}}})}};
    } else if (method == "Target.createTarget") {
      result = Value{{"targetId", "page-2"}};
    } else if ((method == "Target.closeTarget" || method == "Target.activateTarget") &&
               params.value("targetId", std::string()) != "page-1") {
      Value e{{"id", m->value("id", int64_t{0})},
              {"error", Value{{"code", -32602}, {"message", "No target with given id found"}}}};
      sink_.message(base::json::encode(e));
      return {};
    } else {
      result = Value{{"echo", method}, {"target", target_}};
    }
    Value answer{{"id", m->value("id", int64_t{0})}, {"result", result}};
    if (m->contains("sessionId")) answer["sessionId"] = (*m)["sessionId"];
    sink_.message(base::json::encode(answer));
    return {};
  }

 private:
  std::string target_;
  runner::browserpool::DevToolsSink sink_;
};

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
  base::Result<std::unique_ptr<runner::browserpool::DevTools>> DevTools(
      const std::string& id, const std::string& target,
      runner::browserpool::DevToolsSink sink) override {
    std::lock_guard lock(mu);
    if (!open.contains(id)) return base::fail(base::Error(ErrNoSession));
    ++links;
    return std::unique_ptr<runner::browserpool::DevTools>(
        new FakeDevTools(target, std::move(sink)));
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
  int links = 0;
  std::set<std::string> open;
  std::set<std::string> dead;
  std::map<std::string, std::string> urls;
  std::vector<std::string> profiles;
  std::vector<std::string> closed;
};

}  // namespace testsupport
