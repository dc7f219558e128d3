// GET /workspaces with 20 workspaces of real repositories (200 files each, a few edited, an
// origin), in calls per second, beside the git commands run by hand that a listing started for
// every workspace before it read the repositories' files (branch, status, origin), and beside the
// one status run per workspace it still needs. Goal: at least 3 times the rate of the three
// commands.
//
//   bench_workspaces [--seconds S]   (default 3 per measurement)

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "base/proc/process.h"
#include "bench/support/git_sandbox.h"
#include "runner/internal/httpapi/server.h"

namespace {

using bench::git;

using Clock = std::chrono::steady_clock;

constexpr int kWorkspaces = 20;
constexpr int kFiles = 200;

// Calls per second of one round of `call`, over about `seconds`.
double rate(double seconds, const std::function<bool()>& call) {
  int n = 0;
  auto t0 = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    if (!call()) return -1;
    ++n;
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  return n / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(0.2, std::atof(argv[i + 1]));
  }
  // git cut off from the machine's configuration.
  std::string root = bench::gitSandbox("vemora-wsbench");
  if (root.empty()) return 1;
  std::vector<std::string> repos;
  for (int w = 0; w < kWorkspaces; ++w) {
    std::string repo = fmt::format("{}/ws/app{:02}", root, w);
    for (int i = 0; i < kFiles; ++i) {
      std::string p = fmt::format("{}/d{}/f{:03}.txt", repo, i % 10, i);
      (void)base::fs::makeDirAll(base::fs::dirName(p));
      (void)base::fs::writeFileAtomic(p, fmt::format("file {}\n", i), 0644);
    }
    if (!git(repo, {"init", "-q"}) || !git(repo, {"add", "-A"}) ||
        !git(repo, {"commit", "-qm", "files"}) ||
        !git(repo, {"remote", "add", "origin", fmt::format("https://example.com/app{}.git", w)})) {
      return 1;
    }
    if (w % 3 == 0) (void)base::fs::writeFileAtomic(repo + "/d1/f001.txt", "edited\n", 0644);
    repos.push_back(repo);
  }

  const std::string token(64, 'b');
  auto server = runner::httpapi::NewServer(
      std::make_shared<runner::workspace::Manager>(runner::workspace::Manager{root + "/ws"}), token,
      {}, nullptr);
  base::http::Mux mux;
  server->Register(mux);

  double route = rate(seconds, [&] {
    base::http::Request req("GET", "/workspaces",
                            base::http::Headers{{"Authorization", "Bearer " + token}});
    base::http::ResponseRecorder w;
    mux.serveHTTP(w, req);
    if (w.code() != 200 || w.body().find("app19") == std::string::npos) {
      std::fprintf(stderr, "/workspaces answered %d: %.200s\n", w.code(), w.body().c_str());
      return false;
    }
    return true;
  });
  double three = rate(seconds, [&] {
    for (const auto& r : repos) {
      if (!git(r, {"rev-parse", "--abbrev-ref", "HEAD"}) || !git(r, {"status", "--porcelain"}) ||
          !git(r, {"remote", "get-url", "origin"})) {
        return false;
      }
    }
    return true;
  });
  double one = rate(seconds, [&] {
    for (const auto& r : repos) {
      if (!git(r, {"status", "--porcelain"})) return false;
    }
    return true;
  });
  server.reset();
  if (route < 0 || three < 0 || one < 0) return 1;
  double ratio = route / three;
  std::printf(
      "workspaces: %d repositories: GET /workspaces %.1f calls/s; by hand, branch + status + "
      "origin "
      "%.1f/s, status alone %.1f/s; route / three commands %.2f (goal >= 3.00) %s\n",
      kWorkspaces, route, three, one, ratio, ratio >= 3.0 ? "ok" : "UNDER");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
