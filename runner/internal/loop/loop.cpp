#include "runner/internal/loop/loop.h"

#include <string>

namespace runner::loop {

bool sleep(const base::Context& ctx, base::Duration d) { return !ctx.waitFor(d); }

base::Result<bool> Once(const base::Context& ctx, const Deps& deps) {
  auto next = deps.puller->Next(ctx);
  if (!next) return base::fail(std::move(next.error()));
  if (!next->has_value()) return false;
  const orch::Task& task = **next;
  deps.logf("task {} ({}) picked up", task.ID, task.Side);

  executor::ResultMap result;
  if (auto r = deps.executor->Execute(ctx, task.Payload)) {
    result = std::move(*r);
  } else {
    // Named after the executor that ran, whichever it is.
    result = executor::ResultMap::object();
    result["status"] = "failed";
    result["error"] = r.error().message();
    result["runner"] = std::string(deps.executor->Runner());
  }

  if (auto s = deps.poster->PostResult(ctx, task.ID, result); !s) return base::fail(s.error());
  deps.logf("task {} result posted", task.ID);
  return true;
}

base::Error Run(const base::Context& ctx, const Deps& deps, base::Duration interval) {
  for (;;) {
    if (ctx.done()) return ctx.err();
    auto handled = Once(ctx, deps);
    if (!handled) {
      deps.logf("loop error: {}", handled.error());
      if (!sleep(ctx, interval)) return ctx.err();
      continue;
    }
    if (*handled) continue;
    if (!sleep(ctx, interval)) return ctx.err();
  }
}

}  // namespace runner::loop
