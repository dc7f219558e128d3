#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "fernhold/service.h"

namespace fernhold {

namespace {
constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);
constexpr auto kShutdownBudget = std::chrono::seconds(10);
}  // namespace

base::Status Service::RunListener(
    const base::Context& ctx, base::http::Listener listener, base::http::Handler handler,
    std::function<bool(std::string_view method, std::string_view target)> quick) {
  auto [runCtx, stopSignals] = base::notifySignals(ctx, {SIGINT, SIGTERM});

  base::http::ServerOptions opts;
  opts.readHeaderTimeout = kReadHeaderTimeout;
  opts.quick = std::move(quick);
  base::http::Server server(std::move(handler), opts);

  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> served;
  bool ended = false;

  std::string addr = listener.address();
  std::jthread serving([&, l = std::move(listener)]() mutable {
    Log.info("listening", {{"addr", addr}});
    base::Status st = server.serve(std::move(l));
    {
      std::lock_guard lk(mu);
      served = std::move(st);
    }
    cv.notify_all();
  });
  auto onEnd = runCtx.onCancel([&] {
    {
      std::lock_guard lk(mu);
      ended = true;
    }
    cv.notify_all();
  });

  std::optional<base::Status> result;
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return served.has_value() || ended; });
    if (served) result = *served;
  }
  onEnd.release();

  if (result) {
    serving.join();
    stopSignals();
    if (!result->has_value() && !result->error().is(base::http::kServerClosed)) return *result;
    return runShutdownHooks();
  }

  Log.info("shutting down");
  auto [budget, release] = base::withTimeout(base::Context(), kShutdownBudget);
  base::Status down = server.shutdown(budget);
  release();
  if (!down) Log.error("http shutdown", {{"err", down.error()}});
  server.close();
  serving.join();
  base::Status hooks = runShutdownHooks();
  stopSignals();
  return hooks;
}

}  // namespace fernhold
