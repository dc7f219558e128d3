#pragma once

// Knowledge bases ("brains"): one korvel server container per brain on one shared PostgreSQL
// container. The engine's container list and the database server are the whole record, so a
// restarted runner finds its brains again by container name.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "runner/internal/docker/docker.h"

namespace runner::brains {

inline const base::ErrorKind ErrInvalidID{
    "brain id must be 3–32 chars of [a-z0-9-] and start with a letter or digit"};

struct Config {
  std::string Image = "vemora/korvel:0.42.73.2";
  std::string Postgres;
  std::string PostgresSuperuser = "korvel";
  std::string PostgresPassword;
  std::string Network = "korvel-net";
  std::string EmbeddingModel = "openai:text-embedding-3-small";
  int64_t EmbeddingDimensions = 1536;
  std::map<std::string, std::string> ProviderEnv;
  // Below the kernel's ephemeral ports (32768 and up), which outgoing connections take at random.
  int64_t PortFrom = 31000;
  int64_t PortTo = 31099;
};

// The engine operations the manager uses.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual base::Result<std::vector<docker::Container>> Containers(const base::Context& ctx) = 0;
  virtual base::Result<docker::ExecResult> Exec(const base::Context& ctx,
                                                const std::string& container,
                                                const std::vector<std::string>& cmd) = 0;
  // `execId` receives the exec's id for ExecExitCode.
  virtual base::Result<std::unique_ptr<docker::Source>> ExecStream(
      const base::Context& ctx, const std::string& container, const std::vector<std::string>& cmd,
      std::string* execId) = 0;
  // None while the exec still runs.
  virtual base::Result<std::optional<int64_t>> ExecExitCode(const base::Context& ctx,
                                                            const std::string& execId) = 0;
  virtual base::Result<std::optional<docker::Container>> FindByName(const base::Context& ctx,
                                                                    const std::string& name) = 0;
  virtual base::Status RemoveContainer(const base::Context& ctx, const std::string& id,
                                       bool force) = 0;
  virtual base::Result<std::string> Run(const base::Context& ctx, const docker::RunSpec& spec) = 0;
  virtual base::Result<docker::RunResult> RunOnce(const base::Context& ctx,
                                                  const docker::RunSpec& spec) = 0;
};

// The engine over the Docker client; the client must outlive it.
class ClientEngine : public Engine {
 public:
  explicit ClientEngine(const docker::Client& c) : c_(c) {}
  base::Result<std::vector<docker::Container>> Containers(const base::Context& ctx) override;
  base::Result<docker::ExecResult> Exec(const base::Context& ctx, const std::string& container,
                                        const std::vector<std::string>& cmd) override;
  base::Result<std::unique_ptr<docker::Source>> ExecStream(const base::Context& ctx,
                                                           const std::string& container,
                                                           const std::vector<std::string>& cmd,
                                                           std::string* execId) override;
  base::Result<std::optional<int64_t>> ExecExitCode(const base::Context& ctx,
                                                    const std::string& execId) override;
  base::Result<std::optional<docker::Container>> FindByName(const base::Context& ctx,
                                                            const std::string& name) override;
  base::Status RemoveContainer(const base::Context& ctx, const std::string& id,
                               bool force) override;
  base::Result<std::string> Run(const base::Context& ctx, const docker::RunSpec& spec) override;
  base::Result<docker::RunResult> RunOnce(const base::Context& ctx,
                                          const docker::RunSpec& spec) override;

 private:
  const docker::Client& c_;
};

// The two states a brain is in.
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kError = "error";

struct Brain {
  std::string ID;
  std::string State;
  std::string Message;
  std::string Container;
  int64_t Port = 0;
  std::string Image;
  docker::Time CreatedAt;
};

base::json::Value toJSON(const Brain& b);

// None, or an error wrapping ErrInvalidID.
base::Status validate(std::string_view id);
// "brain_" and the id with "-" as "_": the database and the role that owns it.
std::string dbName(std::string_view id);
std::string containerName(std::string_view id);

// n random bytes as 2n lower-case hex digits.
base::Result<std::string> secret(size_t n);
// 8 hex digits, or the time in base 36 when there is no randomness.
std::string shortSuffix();
// The last n lines of a tool's output on one line, joined by " / ".
std::string firstLines(std::string_view text, size_t n);
// The number the pattern's first group matches, or 0.
int64_t countFrom(std::string_view text, std::string_view pattern);
// Every "://user:password@" as "://user:***@": tools may echo the addresses they were given.
std::string redactURLs(std::string_view text);
// firstLines with the addresses' passwords hidden: every text built from tool output.
std::string toolText(std::string_view out, size_t n);

struct ImportResult {
  int64_t Pages = 0;
  int64_t Links = 0;
};
base::json::Value toJSON(const ImportResult& r);

struct SnapshotResult {
  std::string SHA256;
  int64_t Size = 0;
};
base::json::Value toJSON(const SnapshotResult& r);

inline constexpr int64_t kMaxArchiveEntries = 20000;
inline constexpr int64_t kMaxArchiveBytes = 1073741824;

struct Unpacked {
  std::string corpus;
  int64_t pages = 0;
  int64_t bytes = 0;
  int64_t skipped = 0;
};

// The markdown pages of a zip archive written below a new "corpus-*" folder in `scratch`, all
// beneath the folder as it was when the unpacking began (a link there is refused); on error no
// corpus folder is left.
base::Result<Unpacked> Unpack(const std::string& archivePath, const std::string& scratch);

// A folder of one call's own: made by mkdtemp in `parent` (0700, under a name nobody had) and
// held open, so that nothing another account placed in `parent` can receive its files. Removed
// with what it holds when destroyed.
struct Scratch {
  std::string path;
  base::UniqueFd fd;
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();
};
base::Result<std::unique_ptr<Scratch>> privateScratch(const std::string& parent,
                                                      std::string_view prefix);

// A reader of `src` without the dump's "\restrict " and "\unrestrict " lines; a thread of its
// own filters, and closing the reader ends it.
std::unique_ptr<docker::Source> stripRestrictTokens(std::unique_ptr<docker::Source> src);

// An open snapshot file; it has no name in any folder, so closing it is its end.
class SnapshotFile : public docker::Source {
 public:
  explicit SnapshotFile(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> read(std::span<char> buf) override;
  base::Status close() override;

 private:
  base::UniqueFd fd_;
};

class Manager {
 public:
  Manager(Config cfg, std::shared_ptr<Engine> dkr) : cfg_(std::move(cfg)), dkr_(std::move(dkr)) {}

  const Config& config() const { return cfg_; }

  // On failure the Brain still carries the id, the state "error" and the message.
  std::pair<Brain, base::Status> Provision(const base::Context& ctx, const std::string& id);
  base::Result<std::vector<Brain>> List(const base::Context& ctx);
  base::Result<std::string> IssueToken(const base::Context& ctx, const std::string& id,
                                       const std::string& name);
  base::Status Destroy(const base::Context& ctx, const std::string& id);

  // Loads a host folder of markdown pages into the brain and builds its link graph.
  base::Result<ImportResult> Import(const base::Context& ctx, const std::string& id,
                                    const std::string& folder);
  base::Result<ImportResult> RebuildGraph(const base::Context& ctx, const std::string& id);
  // `body` is a zip archive; the caller bounds and closes it. It is stored and unpacked in a
  // private folder of its own made in `scratch`.
  base::Result<ImportResult> ImportArchive(const base::Context& ctx, const std::string& id,
                                           docker::Source& body, const std::string& scratch);
  // The brain's database as a gzip dump; the caller reads the file from its start and closes it.
  // The file has no name: it was made in a private folder of its own in `scratch`, since gone.
  base::Result<std::pair<SnapshotResult, std::unique_ptr<docker::Source>>> Snapshot(
      const base::Context& ctx, const std::string& id, const std::string& scratch);

  // The role password, read back from the brain container's environment.
  base::Result<std::string> rolePassword(const base::Context& ctx, const std::string& id);
  std::map<std::string, std::string> baseEnv(const std::string& id,
                                             const std::string& password) const;
  std::string dsn(const std::string& id, const std::string& password) const;
  std::string superDSN(const std::string& id) const;

 private:
  struct PsqlOut {
    std::string out;      // the output of a successful call
    std::string message;  // the output for messages
  };
  std::pair<PsqlOut, base::Status> psql(const base::Context& ctx, const std::string& db,
                                        const std::string& statement);
  // psql, failing as "<what>: <psql error>: <last three lines>".
  base::Result<std::string> psqlStep(const base::Context& ctx, const std::string& db,
                                     const std::string& statement, std::string_view what);
  base::Status ensureDatabase(const base::Context& ctx, const std::string& id,
                              const std::string& password);
  base::Status applySchema(const base::Context& ctx, const std::string& id,
                           const std::string& password);
  base::Status grantSchemaTo(const base::Context& ctx, const std::string& id);
  base::Result<int64_t> freePort(const base::Context& ctx);
  // A one-shot korvel container; its exit is judged by the caller.
  docker::RunSpec oneShot(std::string_view kind, const std::string& id,
                          const std::string& password) const;
  // Serialises the changes of one brain.
  std::shared_ptr<std::mutex> lockFor(const std::string& id);

  Config cfg_;
  std::shared_ptr<Engine> dkr_;
  std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
  // Held from the port choice until the container that publishes it exists.
  std::mutex portMu_;
};

}  // namespace runner::brains
