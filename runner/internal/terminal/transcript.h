#pragma once

// Transcripts: every live session's raw output on disk with a small JSON record beside it, kept
// after the session and the runner are gone. Writing never slows a session: chunks go through a
// bounded queue to a disk thread, and what the disk could not take is counted and marked in the
// file with a gap note. The disk thread runs only while output comes: an idle session has none.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/queue.h"
#include "base/timefmt.h"

namespace runner::terminal {

using base::SysTime;

// A read of a pseudo terminal's output: the unit the queues of a session's output are counted in.
inline constexpr size_t kReadChunk = 4096;

// RFC 3339 with the local offset and up to nine fraction digits. The default time point stands
// for "never" and is written as the year-1 zero time.
std::string formatTime(SysTime t);
// The inverse of formatTime: the year-1 zero time reads as the default time point.
base::Result<SysTime> parseTime(std::string_view s);

// The record beside a transcript, written as the ".json" file.
struct Record {
  std::string sid;
  std::string scope;
  std::string cmd;
  std::string cwd;
  SysTime started;
  std::optional<SysTime> ended;
  // Output bytes; every read replaces it with the current size of both log files.
  int64_t bytes = 0;
  std::string reason;
  std::optional<int> code;
  // Never stored; reads fill it in.
  std::string preview;
  int runnerPid = 0;

  base::json::Value toJSON() const;
  static base::Result<Record> fromJSON(const base::json::Value& v);
  // ended when present and later than started, else started.
  SysTime activity() const;
};

struct StoreLimits {
  // A log past this size moves to ".log.1" and starts again.
  int64_t rotateBytes = 8 << 20;
  // Transcripts whose last activity is older are pruned.
  std::chrono::hours maxAge{14 * 24};
  // Beyond the age rule, the oldest go until the folder holds no more than this.
  int64_t maxTotalBytes = int64_t{2} << 30;
  // Chunks waiting for the disk thread of one transcript; more wait only while they hold less
  // than this many reads' worth of bytes.
  size_t queueChunks = 1024;
  // How much of a log a preview reads.
  int64_t previewBytes = 262144;
};

class Store;

// The writer of one live session's transcript.
class Transcript {
 public:
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  // Finishes the disk thread; the record keeps whatever state it had.
  ~Transcript();

  // Copies the chunk for the disk thread; never blocks. What a full queue refuses is counted
  // and noted in the file before the next chunk that makes it.
  void Write(std::string_view chunk);
  // The first call writes everything queued, then the final record; later calls do nothing.
  void Close(SysTime ended, const std::string& reason, std::optional<int> code);

  const std::string& sid() const { return rec_.sid; }

 private:
  friend class Store;
  Transcript(std::shared_ptr<Store> store, Record rec, base::UniqueFd fd, int64_t size);

  void pumpToDisk();
  void unqueued(size_t n);
  void flushGap();
  void append(std::string_view data);
  void flushBuffer();
  void rotate();
  void finish();

  std::shared_ptr<Store> store_;
  Record rec_;
  base::UniqueFd fd_;  // none: the sink that refuses every write
  int64_t size_;       // of the current file, what waits in buf_ included
  std::string buf_;
  base::BoundedQueue<std::string> queue_;
  std::once_flag once_;
  std::mutex mu_;  // guards the five below
  std::condition_variable closing_;
  bool closed_ = false;
  int64_t dropped_ = 0;
  int64_t queuedBytes_ = 0;  // in queue_
  bool writing_ = false;     // the disk thread runs
  std::jthread disk_;
};

// The transcript folder. A null store means no transcripts: the registry and the endpoints then
// write nothing and find nothing.
class Store : public std::enable_shared_from_this<Store> {
 public:
  // A folder empty after trimming white space gives no store (null) and no error. Otherwise the
  // folder is made with mode 0700 (and set to it when it exists).
  static base::Result<std::shared_ptr<Store>> NewStore(std::string_view dir,
                                                       StoreLimits limits = {});

  // A transcript for a new session; null when it cannot be made.
  std::unique_ptr<Transcript> Open(const std::string& sid, const std::string& scope,
                                   const std::string& cmd, const std::string& cwd, SysTime started);
  // Closes the records that a runner which is gone left open; returns how many.
  int SealOrphans(SysTime now);
  // The records of a scope (every scope for ""), newest activity first.
  std::vector<Record> Records(const std::string& scope);
  std::optional<Record> Get(const std::string& sid, const std::string& scope);
  std::string PreviewOf(const std::string& sid, const std::string& scope);
  // The last n bytes of the session's output, across a rotation. The error "no transcript for
  // this session" also covers another scope and an unreadable record.
  base::Result<std::string> Tail(const std::string& sid, const std::string& scope, int64_t n);
  // Removes transcripts past the age limit, then the oldest past the size limit. The files of a
  // transcript still open in this runner are never removed.
  void Prune(SysTime now);

  const std::string& dir() const { return dir_; }
  const StoreLimits& limits() const { return limits_; }

  std::string logPath(std::string_view sid) const;
  std::string prevPath(std::string_view sid) const;
  std::string metaPath(std::string_view sid) const;

 private:
  friend class Transcript;
  Store(std::string dir, StoreLimits limits) : dir_(std::move(dir)), limits_(limits) {}

  base::Result<Record> readMeta(std::string_view sid) const;
  base::Status writeMeta(const Record& rec) const;
  int64_t sizeOf(std::string_view sid) const;
  std::vector<Record> recordsLocked(const std::string& scope, bool withPreview) const;
  std::string previewLocked(std::string_view sid) const;
  void dropLocked(const std::vector<std::string>& sids) const;
  void closed(const std::string& sid);

  std::string dir_;
  StoreLimits limits_;
  std::mutex mu_;
  // Sessions whose transcript is open in this runner: pruning leaves them alone.
  std::set<std::string> open_;
};

// Whether a process of that id exists (one this runner may not signal counts as existing).
bool alive(pid_t pid);
// The last n bytes of a file; empty when it cannot be read.
std::string tailFile(const std::string& path, int64_t n);

}  // namespace runner::terminal
