#include "runner/internal/terminal/transcript.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/terminal/preview.h"

namespace runner::terminal {
namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
constexpr std::string_view kNoTranscript = "no transcript for this session";
// A record is a few hundred bytes; anything far larger is not one of ours.
constexpr size_t kMaxRecordBytes = 1 << 20;
// How long the disk thread waits for more output before it ends, and how long it lets output
// gather between two writes.
constexpr auto kDiskLinger = std::chrono::milliseconds(200);
constexpr auto kDiskGather = std::chrono::milliseconds(20);
// A batch smaller than this is a trickle.
constexpr size_t kTrickle = 4096;
// Bytes the disk thread gathers before it writes.
constexpr size_t kWriteBuffer = 64 << 10;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool scopeMatches(const std::string& want, const Record& rec) {
  return want.empty() || want == rec.scope;
}

int openLog(const std::string& path, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  return ::open(path.c_str(), flags, 0600);
}

}  // namespace

std::string formatTime(SysTime t) {
  if (t == SysTime{}) return std::string(kZeroTime);
  return base::formatRFC3339Nano(t, base::Zone::kLocal);
}

base::Result<SysTime> parseTime(std::string_view s) {
  if (s == kZeroTime) return SysTime{};
  return base::parseRFC3339(s);
}

// ---- Record ----

base::json::Value Record::toJSON() const {
  namespace json = base::json;
  json::Value v = json::Value::object();
  v["sid"] = sid;
  v["scope"] = scope;
  v["cmd"] = cmd;
  json::omitEmpty(v, "cwd", cwd);
  v["started"] = formatTime(started);
  if (ended) v["ended"] = formatTime(*ended);
  v["bytes"] = bytes;
  json::omitEmpty(v, "reason", reason);
  if (code) v["code"] = *code;
  json::omitEmpty(v, "preview", preview);
  json::omitEmpty(v, "runnerPid", runnerPid);
  return v;
}

base::Result<Record> Record::fromJSON(const base::json::Value& v) {
  base::json::Reader r(v);
  Record rec;
  rec.sid = r.str("sid");
  rec.scope = r.str("scope");
  rec.cmd = r.str("cmd");
  rec.cwd = r.str("cwd");
  auto started = r.str("started");
  auto ended = r.opt<std::string>("ended");
  rec.bytes = r.i64("bytes");
  rec.reason = r.str("reason");
  rec.code = r.opt<int>("code");
  rec.preview = r.str("preview");
  rec.runnerPid = r.get<int>("runnerPid");
  if (const base::Error* e = r.error()) return base::fail(*e);
  if (!started.empty()) {
    auto t = parseTime(started);
    if (!t) return base::fail(t.error());
    rec.started = *t;
  }
  if (ended) {
    auto t = parseTime(*ended);
    if (!t) return base::fail(t.error());
    rec.ended = *t;
  }
  return rec;
}

SysTime Record::activity() const {
  if (ended && *ended > started) return *ended;
  return started;
}

// ---- helpers ----

bool alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

std::string tailFile(const std::string& path, int64_t n) {
  if (n <= 0) return {};
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  int64_t size = st.st_size;
  int64_t from = size > n ? size - n : 0;
  std::string out(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r =
        ::pread(fd.get(), out.data() + got, out.size() - got, from + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {};
    if (r == 0) break;  // shrank meanwhile: what was read stands
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// ---- Transcript ----

Transcript::Transcript(std::shared_ptr<Store> store, Record rec, base::UniqueFd fd, int64_t size)
    : store_(std::move(store)),
      rec_(std::move(rec)),
      fd_(std::move(fd)),
      size_(size),
      queue_(store_->limits().queueChunks) {}

Transcript::~Transcript() {
  finish();
  fd_.reset();
  store_->closed(rec_.sid);
}

void Transcript::Write(std::string_view chunk) {
  if (chunk.empty()) return;
  std::string copy(chunk);
  std::lock_guard lk(mu_);
  if (closed_) return;
  // Held back by bytes too, so that a queue of whole batches weighs no more than one of reads.
  const int64_t limit = static_cast<int64_t>(store_->limits().queueChunks * kReadChunk);
  if (queuedBytes_ >= limit || !queue_.tryPush(std::move(copy))) {
    dropped_ += static_cast<int64_t>(chunk.size());
  } else {
    queuedBytes_ += static_cast<int64_t>(chunk.size());
  }
  if (writing_) return;
  writing_ = true;
  // The previous disk thread has decided to end, under this lock: it is about to return.
  if (disk_.joinable()) disk_.join();
  disk_ = std::jthread([this] { pumpToDisk(); });
}

void Transcript::pumpToDisk() {
  for (;;) {
    std::optional<std::string> chunk;
    if (auto popped = queue_.popFor(kDiskLinger)) {
      chunk = std::move(*popped);
      unqueued(chunk->size());
    }
    if (!chunk) {
      std::lock_guard lk(mu_);
      // Writes queue under this lock, so nothing can slip in between the look and the end.
      chunk = queue_.tryPop();
      if (!chunk) {
        if (closed_) break;
        writing_ = false;
        return;
      }
      queuedBytes_ -= static_cast<int64_t>(chunk->size());
    }
    flushGap();
    append(*chunk);
    size_t batch = chunk->size();
    // What already waits goes out with it, in as few writes as the buffer allows.
    while (auto more = queue_.tryPop()) {
      unqueued(more->size());
      flushGap();
      append(*more);
      batch += more->size();
    }
    flushBuffer();
    if (batch < kTrickle) {
      // Output that trickles (typing and its echo) gathers a little, so that it does not wake
      // the disk at each key.
      std::unique_lock lk(mu_);
      closing_.wait_for(lk, kDiskGather, [&] { return closed_; });
    }
  }
  flushGap();
  flushBuffer();
}

void Transcript::unqueued(size_t n) {
  std::lock_guard lk(mu_);
  queuedBytes_ -= static_cast<int64_t>(n);
}

void Transcript::flushGap() {
  int64_t lost;
  {
    std::lock_guard lk(mu_);
    lost = std::exchange(dropped_, 0);
  }
  if (lost > 0) {
    append(fmt::format("\r\n{} {} bytes dropped, the disk fell behind\u2026]\r\n",
                       "[\u2026transcript gap:", lost));
  }
}

void Transcript::append(std::string_view data) {
  if (size_ + static_cast<int64_t>(data.size()) > store_->limits().rotateBytes) rotate();
  buf_.append(data);
  size_ += static_cast<int64_t>(data.size());
  if (buf_.size() >= kWriteBuffer) flushBuffer();
}

void Transcript::flushBuffer() {
  size_t done = 0;
  while (done < buf_.size()) {
    ssize_t n = fd_ ? ::write(fd_.get(), buf_.data() + done, buf_.size() - done) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A failing disk leaves no gap notes behind: there would be nowhere to write them.
      std::lock_guard lk(mu_);
      dropped_ = 0;
      break;
    }
    done += static_cast<size_t>(n);
  }
  buf_.clear();
}

void Transcript::rotate() {
  flushBuffer();
  fd_.reset();
  std::string log = store_->logPath(rec_.sid);
  ::rename(log.c_str(), store_->prevPath(rec_.sid).c_str());
  fd_.reset(openLog(log, true));
  size_ = 0;
}

void Transcript::finish() {
  bool running;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    running = writing_;
  }
  closing_.notify_all();
  queue_.close();
  if (disk_.joinable()) disk_.join();
  // Gap notes still owed go out here when no disk thread ran to write them.
  if (!running) {
    flushGap();
    flushBuffer();
  }
}

void Transcript::Close(SysTime ended, const std::string& reason, std::optional<int> code) {
  std::call_once(once_, [&] {
    finish();
    rec_.ended = ended;
    rec_.reason = reason;
    rec_.code = code;
    {
      std::lock_guard lk(store_->mu_);
      (void)store_->writeMeta(rec_);
    }
    fd_.reset();
    store_->closed(rec_.sid);
  });
}

// ---- Store ----

base::Result<std::shared_ptr<Store>> Store::NewStore(std::string_view dir, StoreLimits limits) {
  std::string_view trimmed = base::trimView(dir);
  if (trimmed.empty()) return std::shared_ptr<Store>();
  std::string path(trimmed);
  if (auto s = base::fs::makeDirAll(path, 0700); !s) {
    return base::fail(base::wrapf(s.error(), "transcript dir: {}"));
  }
  if (::chmod(path.c_str(), 0700) != 0) {
    return base::fail(
        base::wrapf(base::sysError("chmod " + path, errno), "transcript dir mode: {}"));
  }
  return std::shared_ptr<Store>(new Store(std::move(path), limits));
}

std::string Store::logPath(std::string_view sid) const {
  return base::fs::join(dir_, std::string(sid) + ".log");
}
std::string Store::prevPath(std::string_view sid) const {
  return base::fs::join(dir_, std::string(sid) + ".log.1");
}
std::string Store::metaPath(std::string_view sid) const {
  return base::fs::join(dir_, std::string(sid) + ".json");
}

std::unique_ptr<Transcript> Store::Open(const std::string& sid, const std::string& scope,
                                        const std::string& cmd, const std::string& cwd,
                                        SysTime started) {
  if (sid.empty() || base::fs::baseName(sid) != sid ||
      sid.find_first_of("/\\") != std::string::npos) {
    return nullptr;
  }
  base::UniqueFd fd(openLog(logPath(sid), false));
  if (!fd) return nullptr;
  // Marked open before its record exists, so that no prune can take the new files.
  {
    std::lock_guard lk(mu_);
    open_.insert(sid);
  }
  Record rec;
  rec.sid = sid;
  rec.scope = scope;
  rec.cmd = cmd;
  rec.cwd = cwd;
  rec.started = started;
  rec.runnerPid = static_cast<int>(::getpid());
  if (auto s = writeMeta(rec); !s) {
    fd.reset();
    closed(sid);
    return nullptr;
  }
  struct stat st {};
  int64_t size = ::fstat(fd.get(), &st) == 0 ? st.st_size : 0;
  return std::unique_ptr<Transcript>(
      new Transcript(shared_from_this(), std::move(rec), std::move(fd), size));
}

void Store::closed(const std::string& sid) {
  std::lock_guard lk(mu_);
  open_.erase(sid);
}

base::Result<Record> Store::readMeta(std::string_view sid) const {
  auto data = base::fs::readFile(metaPath(sid), kMaxRecordBytes);
  if (!data) return base::fail(data.error());
  auto v = base::json::parse(*data);
  if (!v) return base::fail(v.error());
  return Record::fromJSON(*v);
}

base::Status Store::writeMeta(const Record& rec) const {
  // Through a temporary file and a rename: a crash leaves the old record or the new one.
  return base::fs::writePrivateFile(metaPath(rec.sid), base::json::encode(rec.toJSON()));
}

int64_t Store::sizeOf(std::string_view sid) const {
  int64_t total = 0;
  for (const std::string& p : {prevPath(sid), logPath(sid)}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

std::string Store::previewLocked(std::string_view sid) const {
  std::string tail = tailFile(logPath(sid), limits_.previewBytes);
  if (tail.empty()) tail = tailFile(prevPath(sid), limits_.previewBytes);
  return Preview(tail);
}

std::vector<Record> Store::recordsLocked(const std::string& scope, bool withPreview) const {
  std::vector<Record> out;
  auto entries = base::fs::readDir(dir_);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.type == base::fs::Type::kDir || !endsWith(e.name, ".json")) continue;
    auto rec = readMeta(e.name.substr(0, e.name.size() - 5));
    if (!rec || !scopeMatches(scope, *rec)) continue;
    rec->bytes = sizeOf(rec->sid);
    if (withPreview) rec->preview = previewLocked(rec->sid);
    out.push_back(std::move(*rec));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Record& a, const Record& b) { return a.activity() > b.activity(); });
  return out;
}

std::vector<Record> Store::Records(const std::string& scope) {
  std::lock_guard lk(mu_);
  return recordsLocked(scope, true);
}

std::optional<Record> Store::Get(const std::string& sid, const std::string& scope) {
  if (sid.empty()) return std::nullopt;
  std::lock_guard lk(mu_);
  auto rec = readMeta(sid);
  if (!rec || !scopeMatches(scope, *rec)) return std::nullopt;
  rec->bytes = sizeOf(sid);
  rec->preview = previewLocked(sid);
  return std::move(*rec);
}

std::string Store::PreviewOf(const std::string& sid, const std::string& scope) {
  if (sid.empty()) return {};
  std::lock_guard lk(mu_);
  auto rec = readMeta(sid);
  if (!rec || !scopeMatches(scope, *rec)) return {};
  return previewLocked(sid);
}

base::Result<std::string> Store::Tail(const std::string& sid, const std::string& scope, int64_t n) {
  std::lock_guard lk(mu_);
  auto rec =
      sid.empty() ? base::Result<Record>(base::fail(base::Error("empty id"))) : readMeta(sid);
  if (!rec || !scopeMatches(scope, *rec))
    return base::fail(base::Error(std::string(kNoTranscript)));
  if (n < 1) return std::string();
  std::string data = tailFile(logPath(sid), n);
  if (static_cast<int64_t>(data.size()) < n) {
    std::string prev = tailFile(prevPath(sid), n - static_cast<int64_t>(data.size()));
    return prev + data;
  }
  return data;
}

int Store::SealOrphans(SysTime now) {
  std::lock_guard lk(mu_);
  auto entries = base::fs::readDir(dir_);
  if (!entries) return 0;
  int sealed = 0;
  int self = static_cast<int>(::getpid());
  for (const auto& e : *entries) {
    if (e.type == base::fs::Type::kDir || !endsWith(e.name, ".json")) continue;
    auto rec = readMeta(e.name.substr(0, e.name.size() - 5));
    if (!rec || rec->sid.empty() || rec->ended) continue;
    if (rec->runnerPid == 0 || rec->runnerPid == self || alive(rec->runnerPid)) continue;
    rec->ended = now;
    rec->reason = "runner-lost";
    rec->bytes = sizeOf(rec->sid);
    if (writeMeta(*rec)) ++sealed;
  }
  return sealed;
}

void Store::dropLocked(const std::vector<std::string>& sids) const {
  if (sids.empty()) return;
  std::set<std::string, std::less<>> gone(sids.begin(), sids.end());
  for (const auto& sid : gone) {
    for (const std::string& p : {logPath(sid), prevPath(sid), metaPath(sid)}) ::unlink(p.c_str());
  }
  // A record write cut short leaves its temporary file, "<sid>.json.tmp" and a suffix.
  auto entries = base::fs::readDir(dir_);
  if (!entries) return;
  for (const auto& e : *entries) {
    size_t at = e.name.rfind(".json.tmp");
    if (at == std::string::npos || !gone.contains(std::string_view(e.name).substr(0, at))) continue;
    ::unlink(base::fs::join(dir_, e.name).c_str());
  }
}

void Store::Prune(SysTime now) {
  std::lock_guard lk(mu_);
  std::vector<Record> all = recordsLocked("", false);
  SysTime cutoff = now - limits_.maxAge;
  std::vector<const Record*> kept;
  std::vector<std::string> dropped;
  int64_t total = 0;
  for (const Record& r : all) {
    bool live = open_.count(r.sid) > 0;
    if (!live && r.activity() < cutoff) {
      dropped.push_back(r.sid);
      continue;
    }
    kept.push_back(&r);
    total += r.bytes;
  }
  for (auto it = kept.rbegin(); it != kept.rend() && total > limits_.maxTotalBytes; ++it) {
    // A live transcript still counts towards the total but is not ours to remove.
    if (open_.count((*it)->sid) > 0) continue;
    dropped.push_back((*it)->sid);
    total -= (*it)->bytes;
  }
  dropLocked(dropped);
}

}  // namespace runner::terminal
