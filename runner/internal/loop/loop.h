#pragma once

// The lane-mode task loop: take a task from the queue, run it through the executor, post its
// result; one task at a time, until the context ends.

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fernhold/service.h"
#include "runner/internal/executor/executor.h"
#include "runner/internal/orch/orch.h"

namespace runner::loop {

class Puller {
 public:
  virtual ~Puller() = default;
  // The next task, or nullopt when there is none.
  virtual base::Result<std::optional<orch::Task>> Next(const base::Context& ctx) = 0;
};

class Poster {
 public:
  virtual ~Poster() = default;
  // Sends the result with its keys sorted at every level.
  virtual base::Status PostResult(const base::Context& ctx, std::string_view taskId,
                                  const base::json::Value& result) = 0;
};

using Executor = executor::Executor;

// The orchestrator client as both ends of the loop.
class ClientQueue final : public Puller, public Poster {
 public:
  explicit ClientQueue(orch::Client client) : client_(std::move(client)) {}
  base::Result<std::optional<orch::Task>> Next(const base::Context& ctx) override {
    return client_.Next(ctx);
  }
  base::Status PostResult(const base::Context& ctx, std::string_view taskId,
                          const base::json::Value& result) override {
    return client_.PostResult(ctx, taskId, result);
  }
  const orch::Client& client() const { return client_; }

 private:
  orch::Client client_;
};

// The loop's collaborators; none is owned. Without a logger the loop logs nothing.
struct Deps {
  Puller* puller = nullptr;
  Poster* poster = nullptr;
  Executor* executor = nullptr;
  std::optional<fernhold::LineLogger> logger;

  template <typename... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    if (logger) logger->logf(f, std::forward<Args>(args)...);
  }
};

// Handles at most one task; true when one was taken (even when its result could not be posted).
base::Result<bool> Once(const base::Context& ctx, const Deps& deps);

// Polls until the context ends and returns its error: tasks follow each other at once while the
// queue has work; an idle queue or an error waits one interval.
base::Error Run(const base::Context& ctx, const Deps& deps, base::Duration interval);

// True when `d` passed, false when the context ended first.
bool sleep(const base::Context& ctx, base::Duration d);

}  // namespace runner::loop
