// Survey of a generated repository of 10,000 files (TypeScript, Go and Markdown in 200 folders,
// each file importing two neighbours) with 2,000 commits of 2 to 8 files each, against the two
// git commands of the co-change reading alone on the same repository in the same run. The
// ratio says how much more than git's own work the survey costs.
//
//   bench_features [--rounds N]   (default 5; the median round counts)

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/proc/process.h"
#include "bench/support/git_sandbox.h"
#include "bench/support/verdict.h"
#include "runner/internal/features/survey.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;
constexpr int kFolders = 200;
constexpr int kCommits = 2000;

const char* const kWords[] = {"billing", "auth",    "profile", "search",   "cart",
                              "invoice", "report",  "upload",  "notify",   "schedule",
                              "session", "payment", "catalog", "shipping", "review"};

std::string pathOf(int i) {
  int folder = i % kFolders;
  const char* area = kWords[folder % 15];
  const char* sub = kWords[(folder / 15) % 15];
  const char* ext = i % 10 == 9 ? ".md" : i % 3 == 0 ? ".go" : ".ts";
  return fmt::format("{}/{}-{}/{}{}{}", area, sub, folder, kWords[i % 15], i, ext);
}

std::string textOf(int i) {
  std::string p = pathOf(i);
  if (p.ends_with(".md")) return "# notes\n";
  if (p.ends_with(".go")) return "package x\n\nimport (\n\t\"fmt\"\n\t\"net/http\"\n)\n";
  std::string s;
  // A neighbour in the same folder and one in the next folder.
  std::string same = pathOf((i + kFolders) % kFiles);
  std::string next = pathOf((i + 1) % kFiles);
  if (same.ends_with(".ts")) {
    s += fmt::format("import a from './{}'\n", base::fs::baseName(same.substr(0, same.size() - 3)));
  }
  if (next.ends_with(".ts")) {
    s += fmt::format("import b from '../../{}'\n", next.substr(0, next.size() - 3));
  }
  s += "export async function load() { return fetch('/api') }\n";
  return s;
}

bool gitLog(const std::string& repo) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"rev-list", "--count", "HEAD"},
        std::vector<std::string>{"log", "--format=%H", "--name-only", "--no-renames"}}) {
    if (!bench::git(repo, args)) return false;
  }
  return true;
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string root = bench::gitSandbox("vemora-featbench");
  if (root.empty()) return 1;
  std::string repo = root + "/repo";
  if (!bench::git(root, {"init", "-q", repo})) return 1;

  // The whole history through one fast-import: the last commit leaves every file in place.
  std::string stream;
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % kFiles; };
  for (int c = 0; c < kCommits; ++c) {
    stream +=
        fmt::format("commit refs/heads/main\ncommitter B <b@example.com> {} +0000\ndata 1\nm\n",
                    1700000000 + c);
    if (c == kCommits - 1) {
      for (int i = 0; i < kFiles; ++i) {
        std::string body = textOf(i);
        stream += fmt::format("M 100644 inline {}\ndata {}\n{}\n", pathOf(i), body.size(), body);
      }
    } else {
      int first = static_cast<int>(next());
      int count = 2 + c % 7;
      for (int k = 0; k < count; ++k) {
        // Mostly one folder's files together, as features change.
        int i = (first + k * kFolders) % kFiles;
        std::string body = fmt::format("// {}\n", c);
        stream += fmt::format("M 100644 inline {}\ndata {}\n{}\n", pathOf(i), body.size(), body);
      }
    }
    stream += "\n";
  }
  {
    base::proc::Command cmd;
    cmd.argv = {"git", "-C", repo, "fast-import", "--quiet"};
    cmd.stdinMode = base::proc::Stdin::kText;
    cmd.stdinText = std::move(stream);
    if (!base::proc::run(base::Context::background(), std::move(cmd)).ok()) return 1;
  }
  if (!bench::git(repo, {"checkout", "-q", "-f", "main"})) return 1;

  std::vector<double> survey, plain;
  size_t features = 0, links = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto m = runner::features::Survey(base::Context::background(), repo, {}, {});
    auto t1 = Clock::now();
    if (!gitLog(repo)) return 1;
    auto t2 = Clock::now();
    features = m.doc.features.size();
    links = m.doc.links.size();
    survey.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    plain.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  double surveyMs = medianMs(survey), plainMs = medianMs(plain);
  std::printf(
      "features: %d files, %d commits: survey %.1f ms (%zu features, %zu links), git rev-list + "
      "log %.1f ms, ratio %.2f\n",
      kFiles, kCommits, surveyMs, features, links, plainMs, surveyMs / plainMs);
  bench::figureOnly("features survey", bench::figure("%.1f ms", surveyMs),
                    bench::figure("%.1f ms (git rev-list + log)", plainMs), surveyMs / plainMs);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
