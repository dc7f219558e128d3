#pragma once

// The usage ledger: one JSON line per finished agent run, appended to a private file.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace runner::broker {

struct UsageEvent {
  std::string id;
  std::string runId;
  std::string connectionId;
  std::string provider;
  std::string surface;
  std::string model;
  std::string repoId;
  base::SysTime startedAt{};
  base::SysTime finishedAt{};
  int64_t durationMs = 0;
  std::optional<int64_t> inputTokens;
  std::optional<int64_t> outputTokens;
  std::optional<int64_t> cachedInputTokens;
  std::optional<double> equivalentApiCostUsd;
  std::string costBasis;
  std::string resultStatus;
  std::string source;
  double confidence = 0;

  base::json::Value toJSON() const;
  // Members of other types and unreadable times fail; unknown members are ignored.
  static base::Result<UsageEvent> fromJSON(const base::json::Value& v);
};

// The usage attached to a run.
struct UsageSummary {
  std::string model;
  std::optional<int64_t> inputTokens;
  std::optional<int64_t> outputTokens;
  std::optional<int64_t> cachedInputTokens;
  int64_t durationMs = 0;
  std::string source;

  base::json::Value toJSON() const;
};

// A filter over the ledger; zero times and empty strings match everything.
struct Query {
  base::SysTime From{};
  base::SysTime To{};
  std::string Provider;
  std::string RepoID;
  int Limit = 0;  // 0 or less: 100
};

class Ledger {
 public:
  virtual ~Ledger() = default;
  virtual base::Status Append(const UsageEvent& e) = 0;
  virtual base::Result<std::vector<UsageEvent>> List(const Query& q) = 0;
};

// The longest line List reads.
inline constexpr size_t kMaxLedgerLine = 1 << 20;

class FileLedger : public Ledger {
 public:
  explicit FileLedger(std::string path) : path_(std::move(path)) {}

  // One open, one write of the whole line, one flush to stable storage, one close. The file is
  // made 0600 when missing.
  base::Status Append(const UsageEvent& e) override;
  // The matching events in file order, the last `Limit` of them, of the lines there when the
  // read began; it streams the file and never holds Append up. A missing file is an empty
  // ledger; a line that does not decode is skipped; a line over kMaxLedgerLine fails the read.
  base::Result<std::vector<UsageEvent>> List(const Query& q) override;

  const std::string& path() const { return path_; }

 private:
  // Appends of this process, one after the other.
  std::mutex mu_;
  std::string path_;
};

// usage.jsonl in the folder .vemora of `home`, given by the caller; fails when it is empty.
base::Result<std::string> DefaultLedgerPath(std::string_view home);
// Makes the file's folder (0700, parents too); the file itself is made by the first Append.
base::Result<std::shared_ptr<FileLedger>> OpenFileLedger(const std::string& path);

}  // namespace runner::broker
