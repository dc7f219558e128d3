// What a polled GET /workspaces costs the rest of a real fh-runner, over HTTP:
//  - beside 1,000 workspaces, the p99 of /healthz while two clients poll the listing back to back,
//    against /healthz alone on the same runner, in interleaved rounds (goal: at most 2x, the
//    alone figure taken as at least 1 ms);
//  - over one repository of about 4,000 folders (watched whole), and one past the status memory's
//    watch budget (refused, its status run every time), the runner's own CPU time per listing
//    (goal: at most 5 ms; walking the large tree again was about 200 ms), beside the listing's
//    time and one `git status --porcelain` by hand.
// Prints MET or MISSED per goal and exits 1 on a miss.
//
//   bench_workspaces_listing [--seconds S] [--rounds N]   (default 2 s a phase, 3 rounds)

#include <fmt/format.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "bench/support/git_sandbox.h"
#include "bench/support/runner_proc.h"
#include "bench/support/verdict.h"

namespace {

using bench::git;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One GET with the token on a kept-alive connection; true on a whole 200 (by its length or its
// chunks).
bool get(int fd, const std::string& path) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                    bench::kRunnerToken + "\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  char buf[65536];
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = got.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(), ::tolower);
      size_t cl = head.find("content-length: ");
      if (cl != std::string::npos) {
        size_t want = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
        if (got.size() >= end + 4 + want) break;
      } else if (head.find("transfer-encoding: chunked") != std::string::npos) {
        if (got.size() >= 5 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0) break;
      } else {
        break;
      }
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.compare(0, 12, "HTTP/1.1 200") == 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// User and system time of the process, in ms.
double cpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(f.c_str());
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  (void)::sched_setaffinity(0, sizeof set, &set);
}

// A runner over `dir`/ws, pinned to `cpus` (taskset), with its pid for /proc.
struct Runner {
  Runner(const std::string& dir, const std::string& cpus) : port(bench::freePort()) {
    std::vector<std::string> argv{bench::runnerBin(VEMORA_RUNNER_BIN)};
    if (!cpus.empty() && ::access("/usr/bin/taskset", X_OK) == 0) {
      argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", cpus});
    }
    child = std::make_unique<bench::Child>(argv, bench::runnerEnv(dir, port), dir + "/runner.log");
    up = bench::waitHealthy(*child, port, std::chrono::seconds(60));
  }
  int port;
  std::unique_ptr<bench::Child> child;
  bool up = false;
};

// A small repository at `dir`.
bool smallRepo(const std::string& dir) {
  (void)base::fs::makeDirAll(dir + "/src");
  for (int i = 0; i < 5; ++i) {
    (void)base::fs::writeFileAtomic(fmt::format("{}/src/f{}.txt", dir, i), "x\n", 0644);
  }
  return git(dir, {"init", "-q"}) && git(dir, {"add", "-A"}) &&
         git(dir, {"commit", "-qm", "files"});
}

// A repository of `folders` folders with a file each.
bool treeRepo(const std::string& dir, int folders) {
  for (int i = 0; i < folders; ++i) {
    std::string p = fmt::format("{}/m{:02}/s{:03}/f.txt", dir, i % 64, i);
    (void)base::fs::makeDirAll(base::fs::dirName(p));
    (void)base::fs::writeFileAtomic(p, "f\n", 0644);
  }
  return git(dir, {"init", "-q"}) && git(dir, {"add", "-A"}) && git(dir, {"commit", "-qm", "tree"});
}

// /healthz p99 alone and beside two listing pollers, interleaved rounds; false on a failure.
bool healthBesideListing(const std::string& root, double seconds, int rounds,
                         const std::string& runnerCpus, const std::vector<int>& clientCpus) {
  constexpr int kWorkspaces = 1000;
  const std::string tmpl = root + "/template";
  if (!smallRepo(tmpl)) return false;
  std::filesystem::create_directories(root + "/ws");
  for (int w = 0; w < kWorkspaces; ++w) {
    std::error_code ec;
    std::filesystem::copy(tmpl, fmt::format("{}/ws/w{:04}", root, w),
                          std::filesystem::copy_options::recursive, ec);
    if (ec) {
      std::fprintf(stderr, "copy of the template repository: %s\n", ec.message().c_str());
      return false;
    }
  }
  Runner r(root, runnerCpus);
  if (!r.up) {
    std::fprintf(stderr, "fh-runner did not come up (see %s/runner.log)\n", root.c_str());
    return false;
  }
  pin(clientCpus);
  int warm = bench::connectLoopback(r.port);
  auto t0 = Clock::now();
  double first = -1;
  for (int i = 0; i < 5; ++i) {
    if (!get(warm, "/workspaces")) {
      std::fprintf(stderr, "GET /workspaces failed\n");
      return false;
    }
    if (first < 0) first = ms(Clock::now() - t0);
  }
  ::close(warm);

  std::vector<double> alone, beside;
  size_t listings = 0;
  for (int round = 0; round < rounds; ++round) {
    for (bool load : {false, true}) {
      std::atomic<bool> stop{false};
      std::atomic<size_t> done{0};
      std::vector<std::thread> pollers;
      if (load) {
        for (int k = 0; k < 2; ++k) {
          pollers.emplace_back([&] {
            int fd = bench::connectLoopback(r.port);
            while (!stop.load() && get(fd, "/workspaces")) done.fetch_add(1);
            ::close(fd);
          });
        }
      }
      int fd = bench::connectLoopback(r.port);
      auto end = Clock::now() + std::chrono::duration<double>(seconds);
      while (Clock::now() < end) {
        auto a = Clock::now();
        if (!get(fd, "/healthz")) return false;
        (load ? beside : alone).push_back(ms(Clock::now() - a));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      ::close(fd);
      stop = true;
      for (auto& t : pollers) t.join();
      listings += done.load();
    }
  }
  double a99 = percentile(alone, 0.99), b99 = percentile(beside, 0.99);
  double ratio = b99 / std::max(a99, 1.0);
  bool met = ratio <= 2.0;
  std::printf(
      "listing beside /healthz: %d workspaces, first listing %.1f ms, %zu listings polled "
      "(%.0f/s)\n"
      "  /healthz p50 %.3f ms p99 %.3f ms alone; p50 %.3f ms p99 %.3f ms beside the pollers "
      "(%zu / %zu samples)\n",
      kWorkspaces, first, listings, listings / (seconds * rounds), percentile(alone, 0.5), a99,
      percentile(beside, 0.5), b99, alone.size(), beside.size());
  return bench::verdict("workspaces /healthz p99 beside 1,000-workspace listing",
                        bench::figure("%.2f ms", b99), bench::figure("%.2f ms alone", a99), ratio,
                        "<= 2 (alone at least 1 ms)", met);
}

// The runner's own CPU per listing over one repository of `folders` folders.
bool largeRepository(const std::string& root, const std::string& name, int folders, double seconds,
                     const std::string& runnerCpus, const std::vector<int>& clientCpus) {
  const std::string repo = root + "/ws/" + name;
  if (!treeRepo(repo, folders)) return false;
  Runner r(root, runnerCpus);
  if (!r.up) {
    std::fprintf(stderr, "fh-runner did not come up (see %s/runner.log)\n", root.c_str());
    return false;
  }
  pin(clientCpus);
  int fd = bench::connectLoopback(r.port);
  auto t0 = Clock::now();
  if (!get(fd, "/workspaces")) return false;
  double first = ms(Clock::now() - t0);
  for (int i = 0; i < 3; ++i) (void)get(fd, "/workspaces");
  std::vector<double> took;
  double cpu0 = cpuMs(r.child->pid());
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end || took.size() < 10) {
    auto a = Clock::now();
    if (!get(fd, "/workspaces")) return false;
    took.push_back(ms(Clock::now() - a));
  }
  double perListing = (cpuMs(r.child->pid()) - cpu0) / static_cast<double>(took.size());
  ::close(fd);
  std::vector<double> hand;
  for (int i = 0; i < 5; ++i) {
    auto a = Clock::now();
    if (!git(repo, {"status", "--porcelain"})) return false;
    hand.push_back(ms(Clock::now() - a));
  }
  double handP50 = percentile(hand, 0.5);
  bool met = perListing <= 5.0;
  std::printf(
      "%s: %d folders, first listing %.1f ms, then p50 %.2f ms over %zu listings, runner CPU "
      "%.2f ms a listing; git status by hand p50 %.1f ms\n",
      name.c_str(), folders, first, percentile(took, 0.5), took.size(), perListing, handP50);
  return bench::verdict(
      fmt::format("workspaces runner CPU a listing, {} folders ({})", folders, name),
      bench::figure("%.2f ms", perListing), bench::figure("%.1f ms (git status by hand)", handP50),
      perListing / std::max(handP50, 0.001), "<= 5 ms", met);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(0.2, std::atof(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  // The runner and the clients on cores of their own where there are enough.
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::string runnerCpus = n >= 4 ? fmt::format("0-{}", n / 2 - 1) : "";
  std::vector<int> clientCpus;
  for (long c = n >= 4 ? n / 2 : 0; c < n; ++c) clientCpus.push_back(static_cast<int>(c));
  std::printf("workspaces listing: %s\n", bench::loadAverage().c_str());

  bool ok = true;
  struct Row {
    std::function<bool(const std::string&)> run;
  } rows[] = {
      {[&](const std::string& d) {
        return healthBesideListing(d, seconds, rounds, runnerCpus, clientCpus);
      }},
      {[&](const std::string& d) {
        return largeRepository(d, "large", 4261, seconds, runnerCpus, clientCpus);
      }},
      {[&](const std::string& d) {
        return largeRepository(d, "past-budget", 9000, seconds, runnerCpus, clientCpus);
      }},
  };
  for (const auto& row : rows) {
    std::string root = bench::gitSandbox("vemora-wslisting");
    if (root.empty()) return 1;
    if (!row.run(root)) ok = false;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return ok ? 0 : 1;
}
