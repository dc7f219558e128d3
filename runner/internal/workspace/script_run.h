#pragma once

// Background runs of one command line of a workspace, their newest output lines kept in memory
// for the code-review checks, their whole output in a file of each run's own from which every
// follower of the stream gets every line.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/output_log.h"
#include "base/task_set.h"

namespace runner::workspace {

// Where a run works: `rel` beneath the workspace folder `root` (empty: the folder itself). It is
// opened beneath root when the run starts, so a folder swapped for a link cannot take it outside.
struct RunFolder {
  std::string root;
  std::string rel;
};

inline constexpr size_t kScriptRunKeepLines = 5000;
inline constexpr size_t kScriptRunKeepRuns = 40;
// The most of a run's output its file keeps; past it the stream says so once, and ends there.
inline constexpr int64_t kScriptRunOutputCap = int64_t(64) << 20;

// The public record of a run.
struct ScriptRun {
  std::string id;
  std::string name;
  std::string cmd;
  std::string cwd;
  std::string status;  // "running", "succeeded", "failed", "cancelled"
  int exitCode = -1;
  int64_t startedAt = 0;  // Unix milliseconds
  int64_t endedAt = 0;
  int64_t lines = 0;  // appended over the whole run, also those no longer kept

  base::json::Value toJSON() const;
};

// A running script, its process group and the figures of that group's process tree.
struct scriptProc {
  ScriptRun run;
  int64_t pgid = 0;  // written only when above 0
  int64_t rssKb = 0;
  double cpu = 0;
  int64_t procs = 0;

  base::json::Value toJSON() const;
};

// "run-" and 18 hexadecimal digits of cryptographic randomness.
std::string newScriptRunID();

// What `since` hands a follower.
struct ScriptRunLines {
  std::vector<std::string> lines;
  int64_t next = 0;
  bool done = false;
};

// One run; every member is guarded by the run's own lock.
class scriptRunState {
 public:
  // The output stays in memory until keepOutputIn.
  explicit scriptRunState(ScriptRun meta);
  // The file goes with the run.
  ~scriptRunState();
  scriptRunState(const scriptRunState&) = delete;
  scriptRunState& operator=(const scriptRunState&) = delete;

  // Before the first line: the whole output goes to the file at `path`, up to `cap` bytes.
  void keepOutputIn(const std::string& path, int64_t cap);

  bool finished() const;
  ScriptRun snapshot() const;
  // The record and group while the run goes on in a group of its own; none otherwise.
  std::optional<scriptProc> liveProc() const;
  void append(std::string line);
  // The kept lines from `from` on (the newest kScriptRunKeepLines).
  ScriptRunLines since(int64_t from) const;
  // What a follower of the stream gets from line `from` on: every line, in order, up to the
  // notice of a cut output. Read outside the run's lock.
  base::OutputLines follow(int64_t from) const;
  // Blocks until a line numbered `from` or later exists, the run finishes, or the context ends.
  // Taking the follower's next number closes the gap between its last `since` and the wait, so a
  // line appended in between wakes it at once.
  void wait(const base::Context& ctx, int64_t from);
  // `notice` runs at each new line and at the finish, under the run's lock: it only passes the
  // word on. Answers the function that ends the watch; the caller keeps the run while it watches.
  std::function<void()> watch(std::function<void()> notice);
  // Ends the run; only the first call counts.
  void finish(const std::string& status, int exitCode);

  // Marks the run "cancelled" unless it is done, then ends its process group and its context.
  // Gives the record as it then stands.
  ScriptRun cancel();

 private:
  friend void runScript(const std::shared_ptr<scriptRunState>& st, const RunFolder& dir,
                        const std::string& cmdLine, std::optional<std::vector<std::string>> env,
                        base::Duration limit);
  struct waiter;
  void wakeLocked();

  mutable std::mutex mu_;
  ScriptRun meta_;
  std::shared_ptr<base::OutputLog> out_;
  base::CancelFunc cancel_;
  pid_t pgid_ = 0;
  std::vector<std::shared_ptr<waiter>> waiters_;
  std::map<uint64_t, std::function<void()>> watchers_;
  uint64_t nextWatch_ = 1;
  bool done_ = false;
};

inline constexpr base::Duration kScriptRunLimit = std::chrono::minutes(10);

// Runs the command line through the shell in `dir` until it ends and finishes the state. An
// environment list is NAME=value entries; none gives the runner's own environment with its
// credentials left out. At the time limit the whole process group is killed.
void runScript(const std::shared_ptr<scriptRunState>& st, const RunFolder& dir,
               const std::string& cmdLine, std::optional<std::vector<std::string>> env,
               base::Duration limit = kScriptRunLimit);

// Every run of the server.
struct ScriptRuns {
 public:
  // With `outputDir` (a folder of the runner's own), each run added keeps its whole output in a
  // file there, up to `outputCap` bytes; what an earlier runner left there goes.
  explicit ScriptRuns(std::string outputDir = {}, int64_t outputCap = kScriptRunOutputCap);
  ScriptRuns(const ScriptRuns&) = delete;
  ScriptRuns& operator=(const ScriptRuns&) = delete;
  ~ScriptRuns() { stop(); }

  void add(std::shared_ptr<scriptRunState> st);
  std::shared_ptr<scriptRunState> get(const std::string& id) const;
  bool remove(const std::string& id);
  // Newest added first.
  std::vector<ScriptRun> list() const;
  // The runs not finished yet; each run's lock is taken after the table's is released.
  size_t activeCount() const;
  // The runs going on in a group of their own, tree figures zero; one lock held at a time.
  std::vector<scriptProc> liveProcs() const;

  // runScript on a task of its own, joined by stop. Refused (the run finished "failed") once
  // stop has begun.
  void start(std::shared_ptr<scriptRunState> st, RunFolder dir, std::string cmdLine,
             std::optional<std::vector<std::string>> env);
  // Cancels every run still going and waits for their tasks.
  void stop();

 private:
  std::string outputDir_;
  const int64_t outputCap_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<scriptRunState>, std::less<>> runs_;
  std::vector<std::string> order_;

  // Stopping a task cancels its run.
  base::TaskSet tasks_;
};

}  // namespace runner::workspace
