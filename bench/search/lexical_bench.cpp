// The search index beside the sqlite3 command line over the same generated files, at 2,000 and
// at 20,000 documents:
// - the index build: a first Reindex of the files source into a fresh store, beside sqlite3
//   filling an FTS5 table with the files (fsdir and readfile) into a fresh database file;
// - search: POST /recall of a real fh-runner over one kept-alive loopback connection, beside the
//   same queries as FTS5 MATCH ... ORDER BY rank LIMIT 6 returning the file names and texts, in
//   one sqlite3 process (its start and open, timed with no query, taken off).
// Both sides run on the same two CPUs (the children inherit the affinity), in interleaved rounds;
// the best round of each counts. Goal: each ratio at least 0.5.
//
//   bench_lexical [--docs N,...] [--rounds R] [--queries Q]

#include <fmt/format.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "bench/support/runner_proc.h"
#include "bench/support/verdict.h"
#include "runner/internal/recall/service.h"
#include "runner/internal/recall/sources/sources.h"
#include "runner/internal/recall/store/disk.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Pins this process, and so every child it starts, to the last two CPUs it may use.
std::string pinTwo() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "not pinned";
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  if (cpus.size() < 2) return "not pinned";
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(cpus[cpus.size() - 1], &two);
  CPU_SET(cpus[cpus.size() - 2], &two);
  if (sched_setaffinity(0, sizeof two, &two) != 0) return "not pinned";
  return fmt::format("CPUs {},{}", cpus[cpus.size() - 2], cpus[cpus.size() - 1]);
}

// Words of two to four syllables, every other one in Cyrillic letters, drawn by Zipf.
struct Words {
  std::vector<std::string> words;
  std::vector<double> cdf;
  explicit Words(size_t n, std::mt19937_64& rng) {
    static const char* latin[] = {"ka", "mo", "ri", "sa", "te", "lo", "vi", "na", "pe", "du",
                                  "go", "zi", "ba", "fe", "ho", "ju", "ce", "wy", "qu", "xo"};
    static const char* cyr[] = {"ка", "мо", "ри", "са", "те", "ло", "ви", "на", "пе", "ду",
                                "го", "зи", "ба", "фе", "хо", "жу", "це", "шы", "щу", "ё"};
    std::uniform_int_distribution<int> syl(0, 19);
    std::uniform_int_distribution<int> len(2, 4);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
      const char** set = i % 2 == 0 ? latin : cyr;
      std::string w;
      for (int s = len(rng); s > 0; --s) w += set[syl(rng)];
      words.push_back(w + std::to_string(i % 7));
      cdf.push_back(sum += 1.0 / static_cast<double>(i + 1));
    }
    for (double& c : cdf) c /= sum;
  }
  const std::string& draw(std::mt19937_64& rng) const {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    auto i = static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
    return words[std::min(i, words.size() - 1)];
  }
};

struct Run {
  int rc = -1;
  double seconds = 0;
};

// Runs argv with stdin from `in` and stdout to /dev/null, timing it.
Run runTimed(const std::vector<std::string>& argv, const std::string& in) {
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(in.c_str(), O_RDONLY);
    int out = ::open("/dev/null", O_WRONLY);
    if (fd < 0 || out < 0) ::_exit(126);
    ::dup2(fd, 0);
    ::dup2(out, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Run r;
  r.seconds = secondsSince(t0);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string sqlQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string jsonQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One kept-alive HTTP/1.1 connection to the runner.
class Conn {
 public:
  explicit Conn(int port) : fd_(bench::connectLoopback(port)) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The status of one request, its body in `body`; 0 when the exchange failed.
  int send(const std::string& method, const std::string& path, const std::string& payload,
           std::string& body) {
    std::string req = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
        method, path, bench::kRunnerToken, payload.size());
    req += payload;
    for (size_t off = 0; off < req.size();) {
      ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      off += static_cast<size_t>(n);
    }
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    int status = std::atoi(head.c_str() + 9);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    body.clear();
    if (auto p = lower.find("content-length:"); p != std::string::npos) {
      size_t len = std::strtoul(lower.c_str() + p + 15, nullptr, 10);
      while (buf_.size() < len) {
        if (!fill()) return 0;
      }
      body = buf_.substr(0, len);
      buf_.erase(0, len);
    } else if (lower.find("chunked") != std::string::npos) {
      while (true) {
        size_t nl;
        while ((nl = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return 0;
        }
        size_t len = std::strtoul(buf_.c_str(), nullptr, 16);
        while (buf_.size() < nl + 2 + len + 2) {
          if (!fill()) return 0;
        }
        body.append(buf_, nl + 2, len);
        buf_.erase(0, nl + 2 + len + 2);
        if (len == 0) break;
      }
    }
    return status;
  }

 private:
  bool fill() {
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

struct Size {
  int docs;
  double buildOurs = 1e9, buildPeer = 1e9;
  double queryOurs = 1e9, queryPeer = 1e9;  // seconds per query
  bool ok = true;
};

bool runSize(Size& s, int rounds, int nQueries, std::mt19937_64& rng, const Words& words) {
  char tmpl[] = "/tmp/bench-lexical.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  const std::string dir = tmpl;
  const std::string root = dir + "/ws/proj";
  std::uniform_int_distribution<int> docWords(40, 90);
  for (int i = 0; i < s.docs; ++i) {
    std::string sub = fmt::format("{}/d{:03}", root, i / 100);
    if (i % 100 == 0) (void)base::fs::makeDirAll(sub);
    std::string text = fmt::format("# Note {}\n", i);
    for (int w = docWords(rng); w > 0; --w) {
      text += words.draw(rng);
      text += w % 11 == 0 ? ".\n" : " ";
    }
    (void)base::fs::writeFileAtomic(fmt::format("{}/n{}.md", sub, i), text, 0644);
  }
  std::vector<std::string> queries;
  std::uniform_int_distribution<int> queryWords(1, 3);
  for (int q = 0; q < nQueries; ++q) {
    std::string text;
    for (int w = queryWords(rng); w > 0; --w) {
      if (!text.empty()) text += ' ';
      text += words.draw(rng);
    }
    queries.push_back(std::move(text));
  }

  // The peer's scripts: the build, the queries, and no query (its start and open).
  const std::string db = dir + "/peer.db";
  {
    std::ofstream build(dir + "/build.sql");
    build << "CREATE VIRTUAL TABLE t USING fts5(name, body);\n"
          << "INSERT INTO t(name, body) SELECT name, data FROM fsdir(" << sqlQuoted(root)
          << ") WHERE (mode & 61440) = 32768;\n";
    std::ofstream search(dir + "/search.sql");
    for (const auto& q : queries) {
      std::string match;
      for (const auto& w : runner::recall::Tokens(q)) {
        if (!match.empty()) match += " OR ";
        match += "\"" + w + "\"";
      }
      search << "SELECT name, body FROM t WHERE t MATCH " << sqlQuoted(match)
             << " ORDER BY rank LIMIT 6;\n";
    }
    std::ofstream none(dir + "/none.sql");
    none << "SELECT count(*) FROM t WHERE rowid = 1;\n";
  }

  // The build, interleaved.
  int chunks = 0;
  for (int r = 0; r < rounds; ++r) {
    std::filesystem::remove_all(dir + "/store");
    runner::recall::Config cfg;
    cfg.Sources = {runner::recall::sources::NewFilesFn([root] { return std::vector{root}; })};
    cfg.Store = std::make_shared<runner::recall::store::Disk>(dir + "/store");
    {
      runner::recall::Service svc(cfg);
      auto t0 = Clock::now();
      auto st = svc.Reindex(base::Context::background());
      s.buildOurs = std::min(s.buildOurs, secondsSince(t0));
      chunks = svc.Status().Chunks;
      if (!st) {
        fmt::print(stderr, "reindex: {}\n", st.error().message());
        s.ok = false;
      }
    }
    std::filesystem::remove(db);
    Run peer = runTimed({"sqlite3", "-batch", db}, dir + "/build.sql");
    if (peer.rc != 0) {
      fmt::print(stderr, "sqlite3 build exited {}\n", peer.rc);
      s.ok = false;
    }
    s.buildPeer = std::min(s.buildPeer, peer.seconds);
  }

  // Search through a real runner over the same files.
  {
    int port = bench::freePort();
    auto env = bench::runnerEnv(dir, port);
    bench::Child runner({bench::runnerBin(VEMORA_RUNNER_BIN)}, env, dir + "/runner.log");
    if (!bench::waitHealthy(runner, port, std::chrono::seconds(30))) {
      fmt::print(stderr, "runner did not come up; see {}/runner.log\n", dir);
      return false;
    }
    Conn conn(port);
    std::string body;
    conn.send("POST", "/recall/reindex", "{}", body);
    auto t0 = Clock::now();
    int have = 0;
    while (secondsSince(t0) < 120) {
      if (conn.send("GET", "/recall/status", "", body) == 200 &&
          body.find("\"indexing\":false") != std::string::npos &&
          (have = std::atoi(body.c_str() + body.find("\"chunks\":") + 9)) >= chunks) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (have < chunks) {
      fmt::print(stderr, "runner indexed {} of {} chunks\n", have, chunks);
      return false;
    }
    size_t answerBytes = 0;
    for (int r = 0; r < rounds; ++r) {
      answerBytes = 0;
      // A new connection each round: the server ends one left idle while the peer runs.
      Conn round(port);
      auto q0 = Clock::now();
      for (const auto& q : queries) {
        if (round.send("POST", "/recall", "{\"query\":" + jsonQuoted(q) + "}", body) != 200) {
          fmt::print(stderr, "POST /recall failed: {}\n", body);
          return false;
        }
        answerBytes += body.size();
      }
      s.queryOurs = std::min(s.queryOurs, secondsSince(q0) / nQueries);
      Run none = runTimed({"sqlite3", "-batch", db}, dir + "/none.sql");
      Run all = runTimed({"sqlite3", "-batch", db}, dir + "/search.sql");
      if (all.rc != 0 || none.rc != 0) s.ok = false;
      s.queryPeer = std::min(s.queryPeer, std::max(all.seconds - none.seconds, 1e-6) / nQueries);
    }
    fmt::print("{} docs: {} chunks; answers {:.1f} KiB a query\n", s.docs, chunks,
               static_cast<double>(answerBytes) / nQueries / 1024);
  }
  std::filesystem::remove_all(dir);
  return s.ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> sizes = {2000, 20000};
  int rounds = 3;
  int nQueries = 1000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--docs") == 0) {
      sizes.clear();
      std::stringstream in(argv[i + 1]);
      std::string part;
      while (std::getline(in, part, ',')) sizes.push_back(std::max(1, std::atoi(part.c_str())));
    } else if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--queries") == 0) {
      nQueries = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  fmt::print("pinned to {}; load {}\n", pinTwo(), bench::loadAverage());
  if (runTimed({"sqlite3", "-version"}, "/dev/null").rc != 0) {
    fmt::print(stderr, "sqlite3 is not on PATH\n");
    return 1;
  }
  std::mt19937_64 rng(7);
  Words words(20000, rng);
  bool met = true;
  for (int docs : sizes) {
    Size s{docs};
    if (!runSize(s, rounds, nQueries, rng, words)) return 1;
    fmt::print(
        "{} docs: build {:.3f} s, sqlite3 FTS5 build {:.3f} s; search {:.0f} queries/s over "
        "HTTP, sqlite3 FTS5 {:.0f} queries/s\n",
        docs, s.buildOurs, s.buildPeer, 1 / s.queryOurs, 1 / s.queryPeer);
    double buildRatio = s.buildPeer / s.buildOurs;
    double searchRatio = s.queryPeer / s.queryOurs;
    met &= bench::verdict(fmt::format("recall index build, {} docs", docs),
                          fmt::format("{:.3f} s", s.buildOurs),
                          fmt::format("{:.3f} s (sqlite3 FTS5)", s.buildPeer), buildRatio, ">= 0.5",
                          buildRatio >= 0.5);
    met &= bench::verdict(fmt::format("recall search, {} docs", docs),
                          fmt::format("{:.0f} queries/s", 1 / s.queryOurs),
                          fmt::format("{:.0f} queries/s (sqlite3 FTS5)", 1 / s.queryPeer),
                          searchRatio, ">= 0.5", searchRatio >= 0.5);
  }
  return met ? 0 : 1;
}
