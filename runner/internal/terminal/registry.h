#pragma once

// The runner's live terminal sessions: at most 32 programs in pseudo terminals, each known by a
// session id and a scope, each with an output pump that feeds a fixed ring, the session's
// transcript and its one viewer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/watch.h"
#include "base/json.h"
#include "runner/internal/terminal/session.h"
#include "runner/internal/terminal/transcript.h"

namespace runner::terminal {

class Viewer;
class ViewerConn;
class Registry;

inline constexpr size_t kLiveLimit = 32;
inline constexpr size_t kRingBytes = 262144;
// The most output the pump takes from one wake-up and hands on as one chunk.
inline constexpr size_t kPumpBatch = 64 * 1024;
inline constexpr size_t kWaitingTail = 8192;
// Folders whose hint was shown, remembered so that it shows once; a runner that lives for weeks
// forgets the oldest.
inline constexpr size_t kFoldersNoticed = 1024;
// How long a new session's output waits for its first viewer.
inline constexpr std::chrono::milliseconds kFirstViewerWait{250};

inline constexpr std::string_view kTooManyTerminals =
    "too many live terminals on this machine \u2014 close some sessions first";

// The periods and ages of sessions and viewers; tests shorten them.
struct Timings {
  base::Duration janitorPeriod = std::chrono::seconds(60);
  base::Duration detachedAge = std::chrono::hours(12);
  base::Duration quietAge = std::chrono::minutes(15);
  base::Duration busyWindow = std::chrono::seconds(5);
  base::Duration frameWriteDeadline = std::chrono::seconds(10);
  base::Duration keepAlivePeriod = std::chrono::seconds(20);
  base::Duration pongDeadline = std::chrono::seconds(40);
  size_t frameQueue = 256;
};

// Observers of a session's viewers, for those that must know when something happened.
struct Hooks {
  // The runner starts closing a viewer's connection with this code and text.
  std::function<void(int code, std::string_view text)> viewerClosing;
  // The output pump starts waiting for a full viewer queue.
  std::function<void()> pumpWaits;
  // A keep-alive ping was answered.
  std::function<void()> pongReceived;
};

using Clock = std::function<SysTime()>;

// Why a session ended: "exit" (with the exit code when known), "killed", "evicted",
// "runner-shutdown".
struct Ending {
  std::string reason;
  std::optional<int> code;
};

// The latest output of a session. The room grows with the output, doubling, up to the full size,
// so a quiet session holds only what it printed; once full it stays at that size.
class Ring {
 public:
  explicit Ring(size_t capacity = kRingBytes);
  void write(std::string_view chunk);
  // The room held now.
  size_t allocated() const { return allocated_; }
  // Everything held, oldest first.
  std::string snapshot() const { return tail(size_); }
  // The last min(n, size) bytes.
  std::string tail(size_t n) const;
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

 private:
  // Until the room is full the bytes lie from the start of the buffer, so growing copies them as
  // they are.
  void grow(size_t need);

  std::unique_ptr<char[]> buf_;
  size_t capacity_;
  size_t allocated_ = 0;
  size_t start_ = 0;
  size_t size_ = 0;
};

// One live session.
class Live : public std::enable_shared_from_this<Live> {
 public:
  const std::string ID;
  const std::string Scope;
  const std::string Cmd;
  const SysTime Started;
  const std::string Cwd;
  const std::string Desk;

  Live(std::string id, std::string scope, std::string cmd, SysTime started, std::string cwd,
       std::string desk, std::unique_ptr<PtySession> sess, std::unique_ptr<Transcript> tr,
       Timings timings, Clock clock, Hooks hooks = {});
  ~Live();
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // Makes the connection the session's one viewer: first the hello (when asked for), then the
  // backlog, then every later chunk of output; a viewer it replaces is closed with 1008
  // "session attached elsewhere". Fails with "session already ended" once the pump has ended.
  base::Status Attach(const base::Context& ctx, std::shared_ptr<ViewerConn> conn, bool resumed,
                      bool hello);
  // As Attach, returning the viewer so that its owner can wait for its writer.
  base::Result<std::shared_ptr<Viewer>> attachViewer(const base::Context& ctx,
                                                     std::shared_ptr<ViewerConn> conn, bool resumed,
                                                     bool hello);
  // Removes the viewer if it is still this connection's.
  void Detach(const ViewerConn* conn);
  // Keystrokes to the program.
  base::Result<size_t> Write(std::string_view data);
  // As many of them as the program takes now, without waiting.
  base::Result<size_t> WriteNow(std::string_view data);
  base::Status Resize(uint16_t rows, uint16_t cols);
  // Takes the viewer out (if still current) and closes it with the code and text.
  void dropViewer(const std::shared_ptr<Viewer>& v, int code, std::string text);

  int Pid() const { return sess_->Pid(); }
  // Where the pump waits for output; null when it has none.
  std::shared_ptr<base::http::Watch> pumpWatch() const;
  const Timings& timings() const { return timings_; }
  const Hooks& hooks() const { return hooks_; }
  bool attached() const;
  bool exited() const;
  // The ring's content, oldest first.
  std::string backlog() const;

 private:
  friend class Registry;

  void deliver(std::string_view chunk);
  // On the pump's watch: true when the next chunk can go out now. Otherwise the pump pauses and
  // `step` runs once the viewer takes something, goes, or the session ends; a viewer that takes
  // nothing for the keep-alive time meanwhile is closed with 1008.
  bool roomForOutput(const std::function<void()>& step);
  void declareEnding(std::string reason, std::optional<int> code);
  // Declares the ending, releases a pump that waits for the viewer and closes the program.
  void end(std::string reason);
  // Lets the pump start reading now, if it waits for the first viewer still.
  void beginOutput();

  std::unique_ptr<PtySession> sess_;
  std::unique_ptr<Transcript> tr_;
  const Timings timings_;
  const Clock clock_;
  const Hooks hooks_;

  mutable std::mutex mu_;  // guards everything below
  Ring ring_;
  std::shared_ptr<Viewer> viewer_;
  SysTime detachedAt_;  // the default time point while a viewer is attached
  bool exited_ = false;
  SysTime lastOutput_;
  int64_t outBytes_ = 0;
  int64_t waitSeen_ = -1;
  bool waitAsks_ = false;
  std::optional<Ending> ending_;
  bool ended_ = false;  // end() was called: the pump no longer waits for a viewer

  // The pump's wait on the I/O threads (set once, under mu_, before the pump's first step), and
  // whether it waits for the viewer (its steps only).
  std::shared_ptr<base::http::Watch> watch_;
  std::function<void()> begin_;  // the pump's first step, set with watch_
  bool started_ = false;
  bool paused_ = false;
  uint64_t pauses_ = 0;
};

// A process tree's figures from a machine snapshot.
struct ProcTree {
  int64_t rssKb = 0;
  double cpu = 0;
  int procs = 0;
};
// The figures of the process and its descendants in one snapshot (all zero when absent).
using ProcSnapshot = std::function<ProcTree(int pid)>;
// Takes a snapshot of the machine's processes.
using SnapshotSource = std::function<base::Result<ProcSnapshot>(const base::Context&)>;
// The one-line hint for a working folder; empty for none.
using HintSource = std::function<std::string(const std::string& folder)>;
using GoneFunc = std::function<void(const std::string& sid)>;
using StartFunc = std::function<base::Result<std::unique_ptr<PtySession>>()>;

// One row of the live listing.
struct LiveInfo {
  std::string sid;
  std::string cmd;
  SysTime started;
  bool attached = false;
  SysTime lastOutput;
  bool busy = false;
  int64_t bytes = 0;
  int pid = 0;
  int64_t rssKb = 0;
  double cpu = 0;
  int procs = 0;
  std::string scope;
  bool waiting = false;
  std::string cwd;
  std::string desk;
  std::string preview;

  base::json::Value toJSON() const;
};

struct RegistryOptions {
  std::shared_ptr<Store> store;
  GoneFunc gone;
  SnapshotSource snapshots;
  HintSource hint;
  Timings timings;
  Clock clock;
  Hooks hooks;
};
using Option = std::function<void(RegistryOptions&)>;

// Transcripts go to the store; pruning runs with the janitor.
Option WithTranscripts(std::shared_ptr<Store> store);
// Called with the id of every session removed from the registry. It may run under the
// registry's lock, so it must not call into the registry.
Option WithOnGone(GoneFunc gone);
// Where the listing's process figures come from; without it they are left out.
Option WithProcessSnapshots(SnapshotSource source);
// The hint shown once per working folder as a new session's first output.
Option WithHint(HintSource hint);
Option WithTimings(Timings timings);
Option WithClock(Clock clock);
Option WithHooks(Hooks hooks);

class Registry {
 public:
  // Starts the janitor, which runs until the context ends or the registry is destroyed.
  static std::unique_ptr<Registry> NewRegistry(const base::Context& ctx,
                                               const std::vector<Option>& options = {});
  // Shuts down and waits for every thread.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  struct Ensured {
    std::shared_ptr<Live> live;
    bool resumed = false;
  };
  // The live session of that id in that scope, or a new one started with `start` (called at
  // most once, outside any lock). A new session gets a new id.
  base::Result<Ensured> Ensure(const StartFunc& start, const std::string& sid,
                               const std::string& scope, const std::string& cmd,
                               const std::string& cwd, const std::string& desk);
  // The live session of that id whose scope is exactly this one; null when none.
  std::shared_ptr<Live> Attach(const std::string& sid, const std::string& scope);
  // Ends the live session of that id and scope ("killed"); false when there is none.
  bool Close(const std::string& sid, const std::string& scope);
  size_t LiveCount() const;
  // Ends every session ("runner-shutdown"), closes every transcript and waits for the pumps.
  void Shutdown();

  std::vector<LiveInfo> List(const std::string& scope);
  std::vector<LiveInfo> AllSessions();
  std::vector<LiveInfo> AllSessionsWith(const ProcSnapshot& snapshot);
  std::vector<LiveInfo> enrichedWith(const std::string& scope,
                                     const std::optional<ProcSnapshot>& snapshot);

  // The janitor's eviction step, with the time now.
  void sweep(SysTime now);

 private:
  explicit Registry(RegistryOptions options);

  std::function<void()> forget(const std::string& sid) const;
  std::vector<std::shared_ptr<Live>> overflowLocked();
  void offerTheDoor(const std::shared_ptr<Live>& live);
  // The pump waits for output on the I/O threads and hands it to the viewer there, so that an
  // idle session holds no thread and an echo crosses none; only its end (which waits for the
  // program) takes a thread.
  void startPump(const std::shared_ptr<Live>& live);
  void pumpStep(const std::shared_ptr<Live>& live);
  void endPump(const std::shared_ptr<Live>& live);
  void finishPump(const std::shared_ptr<Live>& live);
  void reapPumps();
  void janitor(const base::Context& ctx);
  SysTime now() const { return clock_(); }

  const std::shared_ptr<Store> store_;
  const GoneFunc gone_;
  const SnapshotSource snapshots_;
  const HintSource hint_;
  const Timings timings_;
  const Clock clock_;
  const Hooks hooks_;

  mutable std::mutex mu_;  // guards live_, noticed_ and shutdown_
  std::unordered_map<std::string, std::shared_ptr<Live>> live_;
  // Folders that were shown the hint, oldest first; only the latest kFoldersNoticed are kept.
  std::unordered_set<std::string> noticed_;
  std::deque<std::string> noticedOrder_;
  bool shutdown_ = false;

  std::mutex pumpsMu_;
  std::condition_variable pumpsDone_;
  // Every pump until it has finished; its thread runs the end.
  std::unordered_map<const Live*, std::jthread> pumps_;
  // Pumps that have ended, joined by the next reap.
  std::vector<std::jthread> finished_;

  base::CancelFunc stopJanitor_;
  std::jthread janitor_;
};

// 32 lower-case hexadecimal digits from the system's random source.
std::string newSID();

}  // namespace runner::terminal
