#include "runner/internal/stats/stats.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::stats {

namespace {

// A longer line ends the reading of "ps" output; what came before still counts.
constexpr size_t kMaxLine = 64 << 10;

int64_t countCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

const int64_t cpusAtStart = countCPUs();

// An explicit "+" is taken, as ps never writes one but other listers might.
void dropPlus(std::string_view& s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
}

bool readInt(std::string_view s, int64_t& out) {
  dropPlus(s);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Only finite figures: a NaN would poison every sum it enters.
bool readFloat(std::string_view s, double& out) {
  dropPlus(s);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

// The programs read fixed figures; a C locale keeps their numbers in the form parsed here.
base::proc::Command figureCommand(std::vector<std::string> argv) {
  base::proc::Command cmd;
  cmd.argv = std::move(argv);
  std::vector<std::string> env = runnerenv::Environ();
  env.emplace_back("LC_ALL=C");
  cmd.env = std::move(env);
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.stderrMode = base::proc::Output::kDiscard;
  return cmd;
}

// The standard output of `sh -c line`, or nothing when it does not run to a clean end.
std::optional<std::string> shellOutput(const base::Context& ctx, const char* line) {
  base::proc::Outcome out = base::proc::run(ctx, figureCommand({"sh", "-c", line}));
  if (!out.ok()) return std::nullopt;
  return std::move(out.stdoutText);
}

}  // namespace

base::json::Value Tree::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["rssKb"] = RSSKb;
  v["cpu"] = CPU;
  v["procs"] = Procs;
  return v;
}

base::json::Value Machine::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["cpus"] = CPUs;
  v["memTotalKb"] = MemTotalKb;
  v["load1"] = Load1;
  return v;
}

Tree Snapshot::TreeOf(int64_t pid) const {
  Tree t;
  if (!Procs.contains(pid)) return t;
  std::unordered_set<int64_t> seen;
  std::vector<int64_t> stack{pid};
  while (!stack.empty()) {
    int64_t p = stack.back();
    stack.pop_back();
    if (!seen.insert(p).second) continue;
    if (auto it = Procs.find(p); it != Procs.end()) {
      t.RSSKb += it->second.RSSKb;
      t.CPU += it->second.CPU;
      ++t.Procs;
    }
    if (auto it = children.find(p); it != children.end()) {
      // Reversed, so that the walk visits children in their listed order.
      for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
        if (!seen.contains(*c)) stack.push_back(*c);
      }
    }
  }
  return t;
}

Snapshot parsePS(std::string_view out) {
  Snapshot s;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (line.size() >= kMaxLine) break;
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);

    auto f = base::fieldsView(line);
    if (f.size() < 4) continue;
    Proc p;
    if (!readInt(f[0], p.Pid) || !readInt(f[1], p.PPid) || !readInt(f[2], p.RSSKb) ||
        !readFloat(f[3], p.CPU)) {
      continue;
    }
    s.Procs[p.Pid] = p;
    s.children[p.PPid].push_back(p.Pid);
  }
  return s;
}

base::Result<Snapshot> Take(const base::Context& ctx) {
  auto [limited, cancel] = base::withTimeout(ctx, kTakeLimit);
  base::proc::Outcome out =
      base::proc::run(limited, figureCommand({"ps", "-axo", "pid=,ppid=,rss=,pcpu="}));
  // Read before cancel(), which ends the limited context whatever happened.
  base::Error limitErr = limited.err();
  cancel();
  if (!out.ok()) {
    if (out.canceled && limitErr.kind() != nullptr) return base::fail(std::move(limitErr));
    return base::fail(out.status.error());
  }
  return parsePS(out.stdoutText);
}

int64_t cpuCount() { return cpusAtStart; }

int64_t memTotalKb(const base::Context& ctx) {
  auto out = shellOutput(ctx, "head -1 /proc/meminfo");
  if (!out) return 0;
  auto f = base::fieldsView(*out);
  int64_t kb = 0;
  if (f.size() < 2 || !readInt(f[1], kb)) return 0;
  return kb;
}

double load1(const base::Context& ctx) {
  auto out = shellOutput(ctx, "cat /proc/loadavg");
  if (!out) return 0;
  auto f = base::fieldsView(*out);
  double load = 0;
  if (f.empty() || !readFloat(f[0], load)) return 0;
  return load;
}

Machine MachineInfo(const base::Context& ctx) {
  Machine m;
  m.CPUs = cpuCount();
  m.MemTotalKb = memTotalKb(ctx);
  m.Load1 = load1(ctx);
  return m;
}

}  // namespace runner::stats
