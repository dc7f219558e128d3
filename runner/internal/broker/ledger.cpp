#include "runner/internal/broker/ledger.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include "base/fd.h"
#include "base/fs.h"

namespace runner::broker {
namespace {

constexpr int kDefaultLimit = 100;
constexpr size_t kReadChunk = 64 << 10;

std::string timeText(base::SysTime t) { return base::formatRFC3339Nano(t); }

base::Result<base::SysTime> timeOf(base::json::Reader& r, std::string_view key) {
  std::string s = r.str(key);
  if (s.empty()) return base::SysTime{};
  return base::parseRFC3339(s);
}

bool keep(const UsageEvent& e, const Query& q) {
  if (q.From != base::SysTime{} && e.finishedAt < q.From) return false;
  if (q.To != base::SysTime{} && e.finishedAt > q.To) return false;
  if (!q.Provider.empty() && e.provider != q.Provider) return false;
  if (!q.RepoID.empty() && e.repoId != q.RepoID) return false;
  return true;
}

}  // namespace

base::json::Value UsageEvent::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["id"] = id;
  v["runId"] = runId;
  v["connectionId"] = connectionId;
  v["provider"] = provider;
  v["surface"] = surface;
  base::json::omitEmpty(v, "model", model);
  base::json::omitEmpty(v, "repoId", repoId);
  v["startedAt"] = timeText(startedAt);
  v["finishedAt"] = timeText(finishedAt);
  v["durationMs"] = durationMs;
  base::json::omitEmpty(v, "inputTokens", inputTokens);
  base::json::omitEmpty(v, "outputTokens", outputTokens);
  base::json::omitEmpty(v, "cachedInputTokens", cachedInputTokens);
  base::json::omitEmpty(v, "equivalentApiCostUsd", equivalentApiCostUsd);
  base::json::omitEmpty(v, "costBasis", costBasis);
  v["resultStatus"] = resultStatus;
  v["source"] = source;
  v["confidence"] = confidence;
  return v;
}

base::Result<UsageEvent> UsageEvent::fromJSON(const base::json::Value& v) {
  if (!v.is_object()) return base::fail(base::Error(base::json::kInvalid, "not an object"));
  base::json::Reader r(v);
  UsageEvent e;
  e.id = r.str("id");
  e.runId = r.str("runId");
  e.connectionId = r.str("connectionId");
  e.provider = r.str("provider");
  e.surface = r.str("surface");
  e.model = r.str("model");
  e.repoId = r.str("repoId");
  auto started = timeOf(r, "startedAt");
  auto finished = timeOf(r, "finishedAt");
  e.durationMs = r.i64("durationMs");
  e.inputTokens = r.opt<int64_t>("inputTokens");
  e.outputTokens = r.opt<int64_t>("outputTokens");
  e.cachedInputTokens = r.opt<int64_t>("cachedInputTokens");
  e.equivalentApiCostUsd = r.opt<double>("equivalentApiCostUsd");
  e.costBasis = r.str("costBasis");
  e.resultStatus = r.str("resultStatus");
  e.source = r.str("source");
  e.confidence = r.f64("confidence");
  if (const base::Error* err = r.error()) return base::fail(*err);
  if (!started) return base::fail(started.error());
  if (!finished) return base::fail(finished.error());
  e.startedAt = *started;
  e.finishedAt = *finished;
  return e;
}

base::json::Value UsageSummary::toJSON() const {
  base::json::Value v = base::json::Value::object();
  base::json::omitEmpty(v, "model", model);
  base::json::omitEmpty(v, "inputTokens", inputTokens);
  base::json::omitEmpty(v, "outputTokens", outputTokens);
  base::json::omitEmpty(v, "cachedInputTokens", cachedInputTokens);
  v["durationMs"] = durationMs;
  v["source"] = source;
  return v;
}

base::Status FileLedger::Append(const UsageEvent& e) {
  std::string line = base::json::encodeLine(e.toJSON());
  std::lock_guard lock(mu_);
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::sysError("open usage ledger", errno));
  base::UniqueFd closer(fd);
  // One write call, so that appends of other processes interleave by whole lines.
  ssize_t n = ::write(fd, line.data(), line.size());
  if (n < 0) return base::fail(base::sysError("write usage ledger", errno));
  if (static_cast<size_t>(n) != line.size()) {
    return base::fail(
        base::errorf("write usage ledger: short write ({} of {} bytes)", n, line.size()));
  }
  if (::fsync(fd) != 0) return base::fail(base::sysError("sync usage ledger", errno));
  if (closer.close() != 0) return base::fail(base::sysError("close usage ledger", errno));
  return {};
}

base::Result<std::vector<UsageEvent>> FileLedger::List(const Query& q) {
  // No lock: a run's Append never waits for a long query. Appends are whole lines in one write,
  // so reading up to the size seen at the start meets only whole lines, and a line still being
  // written is one that does not decode.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<UsageEvent>{};
    return base::fail(base::sysError("open usage ledger", errno));
  }
  base::UniqueFd closer(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return base::fail(base::sysError("stat usage ledger", errno));
  size_t left = static_cast<size_t>(info.st_size);
  size_t limit = q.Limit > 0 ? static_cast<size_t>(q.Limit) : kDefaultLimit;
  std::deque<UsageEvent> kept;
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto v = base::json::parse(line);
    if (!v) return;
    auto e = UsageEvent::fromJSON(*v);
    if (!e || !keep(*e, q)) return;
    kept.push_back(std::move(*e));
    if (kept.size() > limit) kept.pop_front();
  };

  std::string buf;
  std::string chunk(kReadChunk, '\0');
  while (left > 0) {
    ssize_t n = ::read(fd, chunk.data(), std::min(chunk.size(), left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("read usage ledger", errno));
    }
    if (n == 0) break;
    left -= static_cast<size_t>(n);
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLedgerLine) break;
      take(std::string_view(buf).substr(start, nl - start));
    }
    buf.erase(0, start);
    if (buf.size() > kMaxLedgerLine) {
      return base::fail(base::Error("read usage ledger: line longer than 1 MiB"));
    }
  }
  if (!buf.empty()) take(buf);
  return std::vector<UsageEvent>(std::make_move_iterator(kept.begin()),
                                 std::make_move_iterator(kept.end()));
}

base::Result<std::string> DefaultLedgerPath(std::string_view home) {
  if (home.empty()) {
    return base::fail(base::Error("usage ledger: no home directory ($HOME is not defined)"));
  }
  return base::fs::join(home, ".vemora", "usage.jsonl");
}

base::Result<std::shared_ptr<FileLedger>> OpenFileLedger(const std::string& path) {
  if (auto made = base::fs::makePrivateDir(base::fs::dirName(path)); !made) {
    return base::fail(base::wrapf(made.error(), "usage ledger dir: {}"));
  }
  return std::make_shared<FileLedger>(path);
}

}  // namespace runner::broker
