// A small server for load measurements: answers every request with a short JSON body, on the
// address given as the first argument (default 127.0.0.1:0), and prints the bound address.
#include <csignal>
#include <cstdio>

#include "base/context.h"
#include "base/http/mux.h"
#include "base/http/server.h"

int main(int argc, char** argv) {
  const char* addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  auto l = base::http::Listener::listen(addr);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", l->address().c_str());
  std::fflush(stdout);

  base::http::Mux mux;
  mux.handle("/", [](base::http::ResponseWriter& w, base::http::Request&) {
    w.header().set("Content-Type", "application/json");
    (void)w.write(R"({"ok":true,"workspaces":3,"busy":0})");
  });
  base::http::Server server(mux.handler());
  auto [ctx, stop] = base::notifySignals(base::Context(), {SIGINT, SIGTERM});
  auto reg = ctx.onCancel([&] { server.close(); });
  (void)server.serve(std::move(*l));
  stop();
  return 0;
}
