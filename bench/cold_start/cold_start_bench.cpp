// How long fh-runner takes from its launch to the first 200 from /healthz against nginx's launch
// to its first 200 (the peer), started in turn in fresh folders on fresh ports; and the runner at
// rest after its start: resident memory, threads and shared libraries mapped, beside nginx's
// resident memory at rest (its master and workers together). Goals: a median launch at most 1.2
// times nginx's, and under 10 MiB resident after the first answer.
//
//   bench_cold_start [runner program]   (default: the fh-runner of this build; RUNNER_BIN too)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/runner_proc.h"
#include "bench/support/verdict.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kStarts = 20;
constexpr double kColdStartGoal = 1.2;  // times the peer's
constexpr double kIdleRssGoalMiB = 10.0;
constexpr auto kGiveUp = 10s;

const char* verdict(bool met) { return met ? "MET" : "MISSED"; }

// Launch to first 200 in ms; -1 when it never answered.
double timeToAnswer(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int port, const std::string& log, const std::string& path) {
  auto t0 = Clock::now();
  bench::Child c(argv, env, log);
  if (c.pid() <= 0 ||
      !bench::waitHealthy(c, port, std::chrono::duration_cast<std::chrono::milliseconds>(kGiveUp),
                          path)) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string nginxBin() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// A private nginx: 2 workers answering a small fixed body, everything under `dir`.
std::vector<std::string> nginxArgv(const std::string& bin, const std::string& dir, int port) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/nginx.conf") << "worker_processes 2;\n"
                                     << "pid " << dir << "/nginx.pid;\n"
                                     << "error_log " << dir << "/error.log;\n"
                                     << "events { worker_connections 64; }\n"
                                     << "http {\n  access_log off;\n"
                                     << "  client_body_temp_path " << dir << ";\n"
                                     << "  proxy_temp_path " << dir << ";\n"
                                     << "  fastcgi_temp_path " << dir << ";\n"
                                     << "  uwsgi_temp_path " << dir << ";\n"
                                     << "  scgi_temp_path " << dir << ";\n"
                                     << "  server {\n    listen 127.0.0.1:" << port << ";\n"
                                     << "    location / { return 200 'ok\\n'; }\n  }\n}\n";
  return {bin, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log", "-g", "daemon off;"};
}

struct AtRest {
  long threadsListening = 0;  // listening, before any connection
  long rssListeningKb = 0;
  long threads = 0;  // after the first answer
  long rssKb = 0;
  std::set<std::string> libs;
  bool ok = false;
};

// The runner at rest, seen from /proc only until it listens, so that what it starts before its
// first connection is told apart from what that connection starts.
AtRest atRest(const std::string& runner, const std::string& dir) {
  AtRest out;
  int port = bench::freePort();
  bench::Child c({runner}, bench::runnerEnv(dir, port), dir + "/runner.log");
  auto until = Clock::now() + kGiveUp;
  while (!bench::listening(c.pid(), port)) {
    if (!c.running() || Clock::now() > until) return out;
    std::this_thread::sleep_for(1ms);
  }
  // What start-up leaves behind once its own work has settled.
  std::this_thread::sleep_for(1s);
  out.threadsListening = bench::threads(c.pid());
  out.rssListeningKb = bench::rssKb(c.pid());
  if (!bench::healthy(port)) return out;
  std::this_thread::sleep_for(1s);
  out.threads = bench::threads(c.pid());
  out.rssKb = bench::rssKb(c.pid());
  out.libs = bench::sharedLibraries(c.pid());
  out.ok = true;
  return out;
}

// The resident memory of a process and its children, in kB.
long treeRssKb(pid_t pid) {
  long kb = bench::rssKb(pid);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    // "pid (comm) state ppid ...": the name may hold spaces, the last ")" ends it.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) kb += bench::rssKb(static_cast<pid_t>(std::stol(name)));
  }
  return kb;
}

// nginx at rest after its first answer: its master alone and with its workers, in kB; -1 when it
// never answered.
std::pair<long, long> nginxRestKb(const std::string& bin, const std::string& dir) {
  int port = bench::freePort();
  bench::Child c(nginxArgv(bin, dir, port), {"PATH=/usr/bin:/bin"}, dir + "/stderr.log");
  if (c.pid() <= 0 || !bench::waitHealthy(c, port, std::chrono::milliseconds(10000), "/")) {
    return {-1, -1};
  }
  std::this_thread::sleep_for(1s);
  return {bench::rssKb(c.pid()), treeRssKb(c.pid())};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string runner = argc > 1 ? argv[1] : bench::runnerBin(VEMORA_RUNNER_BIN);
  std::string nginx = nginxBin();
  std::string tmpl = (std::filesystem::temp_directory_path() / "coldstart.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string top = tmpl;
  auto runnerStart = [&](const std::string& dir) {
    int port = bench::freePort();
    return timeToAnswer({runner}, bench::runnerEnv(dir, port), port, dir + "/runner.log",
                        "/healthz");
  };
  auto nginxStart = [&](const std::string& dir) {
    int port = bench::freePort();
    return timeToAnswer(nginxArgv(nginx, dir, port), {"PATH=/usr/bin:/bin"}, port,
                        dir + "/stderr.log", "/");
  };
  // One start of each first that is not counted: it brings the programs and their libraries
  // into the cache.
  (void)runnerStart(top + "/warm");
  if (!nginx.empty()) (void)nginxStart(top + "/nginx-warm");
  std::vector<double> ours, peer;
  for (int i = 0; i < kStarts; ++i) {
    double ms = runnerStart(top + "/" + std::to_string(i));
    if (ms < 0) {
      std::printf("bench/cold_start: FAILED: no 200 from /healthz (see %s/%d/runner.log)\n",
                  top.c_str(), i);
      return 1;
    }
    ours.push_back(ms);
    if (nginx.empty()) continue;
    ms = nginxStart(top + "/nginx-" + std::to_string(i));
    if (ms < 0) {
      std::printf("bench/cold_start: FAILED: nginx gave no 200 (see %s/nginx-%d)\n", top.c_str(),
                  i);
      return 1;
    }
    peer.push_back(ms);
  }
  AtRest rest = atRest(runner, top + "/rest");
  auto [peerRestKb, peerTreeKb] =
      nginx.empty() ? std::pair<long, long>{-1, -1} : nginxRestKb(nginx, top + "/nginx-rest");
  std::filesystem::remove_all(top);
  if (!rest.ok) {
    std::printf("bench/cold_start: FAILED: the runner at rest did not answer /healthz\n");
    return 1;
  }
  std::string load = bench::loadAverage();
  int status = 0;

  bool secretMapped = std::any_of(rest.libs.begin(), rest.libs.end(), [](const std::string& l) {
    return l.find("libsecret") != std::string::npos;
  });
  double rssMiB = rest.rssKb / 1024.0;
  bool rssMet = rssMiB < kIdleRssGoalMiB;
  std::printf("cold start: fh-runner at rest after its start [%s]\n", load.c_str());
  std::printf(
      "  listening, before any connection: %ld threads, resident %.1f MiB; after the first "
      "answer: %ld threads\n",
      rest.threadsListening, rest.rssListeningKb / 1024.0, rest.threads);
  std::printf("  %zu shared libraries mapped%s\n", rest.libs.size(),
              secretMapped ? ", libsecret among them" : ", libsecret not among them");
  double peerMiB = peerRestKb / 1024.0;
  std::printf("  resident %.1f MiB after the first answer, goal < %.0f MiB: %s\n", rssMiB,
              kIdleRssGoalMiB, verdict(rssMet));
  if (peerRestKb > 0) {
    std::printf(
        "  nginx (2 workers) at rest after its first answer: master resident %.1f MiB, %.1f MiB "
        "with its workers\n",
        peerMiB, peerTreeKb / 1024.0);
  }
  bench::verdict("cold_start resident at rest", bench::figure("%.1f MiB", rssMiB),
                 peerRestKb > 0 ? bench::figure("%.1f MiB (nginx master)", peerMiB) : "-",
                 peerRestKb > 0 ? rssMiB / peerMiB : 0,
                 bench::figure("< %.0f MiB", kIdleRssGoalMiB), rssMet);
  if (!rssMet) status = 1;

  double m = median(ours);
  std::printf(
      "  launch to first 200 from /healthz: min %.1f  median %.1f  max %.1f ms (%d starts)\n",
      *std::min_element(ours.begin(), ours.end()), m, *std::max_element(ours.begin(), ours.end()),
      kStarts);
  if (peer.empty()) {
    std::printf("  peer: nginx is not installed, the ratio cannot be judged\n");
    bench::verdict("cold_start launch to first 200", bench::figure("%.1f ms", m), "-", 0,
                   "nginx is not installed", false);
    return 1;
  }
  double pm = median(peer);
  std::printf("  nginx (2 workers) launch to first 200: min %.1f  median %.1f  max %.1f ms\n",
              *std::min_element(peer.begin(), peer.end()), pm,
              *std::max_element(peer.begin(), peer.end()));
  double ratio = pm > 0 ? m / pm : 0;
  bool met = ratio <= kColdStartGoal;
  std::printf("  cold start vs nginx (medians) %.2fx, goal <= %.1fx: %s\n", ratio, kColdStartGoal,
              verdict(met));
  bench::verdict("cold_start launch to first 200", bench::figure("%.1f ms", m),
                 bench::figure("%.1f ms (nginx)", pm), ratio,
                 bench::figure("<= %.1f", kColdStartGoal), met);
  if (!met) status = 1;
  return status;
}
