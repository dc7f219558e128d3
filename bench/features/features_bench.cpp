// Survey of a generated repository of 10,000 files (TypeScript, Go and Markdown in 200 folders,
// each file importing two neighbours) with 2,000 commits of 2 to 8 files each, against the same
// work done by plain tools on the same repository, the two in turn each round: the two git
// commands of the co-change reading, two walks of the tree (find) and one read of every source
// file (cat), as the survey does them. Goal: the survey at most 2x that (median of the rounds'
// ratios); the git commands alone are printed beside it.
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

// The survey's file work by plain tools: two walks that skip .git, then every TypeScript, Go and
// Python file read once.
bool walksAndReads(const std::string& repo) {
  base::proc::Command cmd;
  cmd.argv = {"/bin/sh", "-c",
              "find \"$1\" -path \"$1/.git\" -prune -o -type f -print >/dev/null && "
              "find \"$1\" -path \"$1/.git\" -prune -o -type f \\( -name '*.ts' -o -name '*.go' "
              "-o -name '*.py' \\) -print0 | xargs -0 cat >/dev/null",
              "sh", repo};
  return base::proc::run(base::Context::background(), std::move(cmd)).ok();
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

  std::vector<double> survey, git, tools, ratios;
  size_t features = 0, links = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto m = runner::features::Survey(base::Context::background(), repo, {}, {});
    auto t1 = Clock::now();
    if (!gitLog(repo)) return 1;
    auto t2 = Clock::now();
    if (!walksAndReads(repo)) return 1;
    auto t3 = Clock::now();
    features = m.doc.features.size();
    links = m.doc.links.size();
    double s = std::chrono::duration<double, std::milli>(t1 - t0).count();
    double g = std::chrono::duration<double, std::milli>(t2 - t1).count();
    double t = g + std::chrono::duration<double, std::milli>(t3 - t2).count();
    survey.push_back(s);
    git.push_back(g);
    tools.push_back(t);
    ratios.push_back(s / t);
  }
  double surveyMs = medianMs(survey), gitMs = medianMs(git), toolsMs = medianMs(tools);
  double ratio = medianMs(ratios);
  bool met = ratio <= 2.0;
  std::printf(
      "features: %d files, %d commits: survey %.1f ms (%zu features, %zu links); plain tools "
      "(git rev-list + log, two walks, every source file read) %.1f ms, of it git %.1f ms; "
      "survey / plain tools %.2f (median of %d rounds; goal <= 2.00) %s; survey / git alone "
      "%.2f\n",
      kFiles, kCommits, surveyMs, features, links, toolsMs, gitMs, ratio, rounds,
      met ? "MET" : "MISSED", surveyMs / gitMs);
  bench::verdict("features survey", bench::figure("%.1f ms", surveyMs),
                 bench::figure("%.1f ms (git, find, cat)", toolsMs), ratio, "<= 2.00", met);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return met ? 0 : 1;
}
