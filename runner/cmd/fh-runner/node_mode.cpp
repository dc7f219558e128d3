#include "runner/cmd/fh-runner/node_mode.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "base/http/client.h"
#include "base/strings.h"
#include "runner/internal/control/control.h"
#include "runner/internal/localserver/local_server.h"
#include "runner/internal/localserver/local_services.h"
#include "runner/internal/localserver/token.h"
#include "runner/internal/relay/relay.h"
#include "runner/internal/wake/logind.h"
#include "runner/internal/wake/wol.h"

namespace fhrunner {

namespace {

struct FlagDef {
  std::string usage;
  std::string* value;
  std::string def;
  bool secret = false;  // its default is never printed
};

// The usage text in the layout of the standard flag package, flags sorted by name.
void printUsage(std::FILE* out, const std::map<std::string, FlagDef>& flags) {
  if (out == nullptr) return;
  std::string text = "Usage of fh-node:\n";
  for (const auto& [name, f] : flags) {
    text += "  -" + name + " string\n    \t" + f.usage;
    if (!f.def.empty() && !f.secret) text += " (default " + base::quote(f.def) + ")";
    text += "\n";
  }
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

// Go's net.SplitHostPort, with its error texts.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto addrErr = [&](std::string_view why) {
    if (hostport.empty()) return base::fail(base::Error(std::string(why)));
    return base::fail(base::errorf("address {}: {}", hostport, why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrErr(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr(kMissingPort);
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrErr(kTooManyColons);
      return addrErr(kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return addrErr("unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return addrErr("unexpected ']' in address");
  }
  return std::make_pair(std::string(host), std::string(hostport.substr(i + 1)));
}

bool loopbackIP(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

base::Result<NodeFlags> parseNodeFlags(const std::vector<std::string>& args,
                                       const base::Environment& env, std::FILE* usageOut) {
  NodeFlags f;
  f.control = env.get("VEMORA_CONTROL_URL");
  f.pair = env.get("VEMORA_PAIR_CODE");
  f.name = env.get("VEMORA_NODE_NAME");
  f.state =
      env.getOr("VEMORA_NODE_STATE", runner::relay::DefaultStatePath(env.get("HOME")).value_or(""));
  f.listen = env.getOr("VEMORA_NODE_LISTEN", "127.0.0.1:7681");

  std::map<std::string, FlagDef> defs = {
      {"control",
       {fmt::format("Vemora control-plane URL (default: the plane this node was paired with, "
                    "else {})",
                    runner::control::kDefaultControlURL),
        &f.control, f.control}},
      {"pair", {"one-time pairing code", &f.pair, f.pair, true}},
      {"name", {"device name shown in Vemora", &f.name, f.name}},
      {"state", {"persistent node credential file", &f.state, f.state}},
      {"listen", {"loopback runner address", &f.listen, f.listen}},
  };
  auto failf = [&](std::string text) -> base::Result<NodeFlags> {
    if (usageOut != nullptr) std::fprintf(usageOut, "%s\n", text.c_str());
    printUsage(usageOut, defs);
    return base::fail(base::Error(std::move(text)));
  };

  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
    ++i;
    std::optional<std::string> value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = defs.find(name);
    if (it == defs.end()) {
      if (name == "help" || name == "h") {
        printUsage(usageOut, defs);
        return base::fail(base::Error("flag: help requested"));
      }
      return failf("flag provided but not defined: -" + name);
    }
    if (!value && i < args.size()) value = args[i++];
    if (!value) return failf("flag needs an argument: -" + name);
    *it->second.value = std::move(*value);
  }
  return f;
}

base::Status requireLoopback(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return base::fail(base::wrapf(hp.error(), "--listen must be host:port: {}"));
  const std::string& host = hp->first;
  if (base::equalFold(host, "localhost") || loopbackIP(host)) return {};
  return base::fail(base::Error(
      "--listen must use a loopback address; remote access goes through the outbound relay"));
}

base::Status waitForLocalRunner(const base::Context& ctx, const std::string& baseURL,
                                base::Duration limit) {
  constexpr auto kTick = std::chrono::milliseconds(100);
  base::http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(5);
  base::http::Client client(opts);
  auto deadline = base::Clock::now() + limit;
  auto nextTick = base::Clock::now() + kTick;
  for (;;) {
    base::http::ClientRequest req;
    req.url = baseURL + "/healthz";
    if (auto r = client.send(ctx, req); r && r->status == 200) return {};
    // Ticks missed during a slow attempt are not made up: at most one is due at once.
    auto now = base::Clock::now();
    if (nextTick < now) nextTick = now;
    bool timerFirst = deadline <= nextTick;
    if (ctx.waitUntil(timerFirst ? deadline : nextTick)) return base::fail(ctx.err());
    if (timerFirst) return base::fail(base::errorf("local runner did not start at {}", baseURL));
    nextTick += kTick;
  }
}

void runNode(const base::Context& ctx, fernhold::Service& svc, const base::Environment& env,
             const std::vector<std::string>& args, const AgentPrograms& bins,
             const std::string& workDir, const fernhold::LineLogger& lineLog) {
  auto flags = parseNodeFlags(args, env, stderr);
  if (!flags) svc.Fatal(flags.error());
  if (auto s = requireLoopback(flags->listen); !s) svc.Fatal(s.error());

  // The local server takes TERMINAL_TOKEN from its settings: a minted token goes into them, so
  // that it and the relay hold the same one.
  std::string givenToken = env.get("TERMINAL_TOKEN");
  auto token = runner::localserver::terminalAuth(givenToken, runner::localserver::randomLocalToken);
  if (!token) svc.Fatal(base::wrapf(token.error(), "local runner token: {}"));
  runner::localserver::Settings settings(svc, env.with("TERMINAL_TOKEN", *token));
  const std::string home = env.get("HOME");

  // The host as given with the port actually bound, so that a port of 0 (the system picks one)
  // serves too; any other port reads back as it was given.
  std::promise<int> boundPort;
  std::future<int> bound = boundPort.get_future();
  std::thread server([&] {
    auto s = runner::localserver::serveTerminal(
        ctx, svc, settings, flags->listen, bins.claude, bins.codex, bins.antigravity, bins.gemini,
        workDir, lineLog, [&boundPort](int port) { boundPort.set_value(port); });
    if (!s) svc.Fatal(base::wrapf(s.error(), "local runner died: {}"));
  });
  std::string localURL = "http://" + flags->listen.substr(0, flags->listen.rfind(':') + 1) +
                         std::to_string(bound.get());
  if (auto s = waitForLocalRunner(ctx, localURL); !s) svc.Fatal(s.error());

  std::string control = runner::relay::ResolveControlURL(flags->control, flags->state, home);
  lineLog.logf("node mode; name={} control={} local={}", base::quote(flags->name), control,
               localURL);

  auto logind =
      runner::wake::NewLogind({env.getOr("DBUS_SYSTEM_BUS_ADDRESS", runner::wake::kSystemBus)});
  std::thread power([&] {
    logind->WatchPower(
        ctx,
        [&] {
          if (runner::relay::AnnounceSleeping())
            lineLog.print("power: going to sleep — told the hub");
        },
        [&] { lineLog.print("power: awake again"); });
  });

  runner::relay::Config cfg;
  cfg.ControlURL = control;
  cfg.PairCode = flags->pair;
  cfg.Name = flags->name;
  cfg.StatePath = flags->state;
  cfg.Home = home;
  cfg.JournalPrivate = runner::relay::JournalPrivate(env.get("VEMORA_JOURNAL_PRIVATE"),
                                                     env.get("VEMORA_JOURNAL_SHARED"));
  cfg.LocalURL = localURL;
  cfg.LocalToken = *token;
  cfg.Log = [&lineLog](std::string_view line) { lineLog.print(line); };
  cfg.SelfNet = [] {
    auto n = runner::wake::SelfNet();
    return runner::relay::Net{n.MAC, n.Bcast};
  };
  auto ran = runner::relay::Run(ctx, cfg);
  bool canceled = ctx.done() && !ran &&
                  (ran.error().is(base::kCanceled) || ran.error().is(base::kDeadlineExceeded));
  if (!ran && !canceled) svc.Fatal(ran.error());

  // The local server stops with the context: its pid file goes and its sessions close before
  // the process may end.
  power.join();
  server.join();
}

}  // namespace fhrunner
