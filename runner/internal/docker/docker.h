#pragma once

// The runner's client of the Docker Engine API, spoken over the engine's Unix-domain socket: the
// containers panel's reads and changes, and the container runs and execs the brain manager uses.
// Paths carry no version prefix; the engine serves them at its current API version.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace runner::docker {

// Every error that means the engine could not be reached wraps it.
inline const base::ErrorKind ErrDaemonUnavailable{"docker daemon unavailable"};

// The engine's socket: VEMORA_DOCKER_SOCKET, else a unix:// DOCKER_HOST (any other DOCKER_HOST
// means none), else the first well-known path that exists; empty when there is none. Over the
// settings and the home folder given by the caller (an empty home means none).
std::string SocketPath(const std::function<std::string(std::string_view name)>& settings,
                       std::string_view home);
// Why SocketPath found no socket with the same settings and home folder: the paths it tried, or
// the DOCKER_HOST that named no unix socket.
std::string NoSocketReason(const std::function<std::string(std::string_view name)>& settings,
                           std::string_view home);
// The well-known socket paths in the order they are tried.
std::vector<std::string> wellKnownSockets(std::string_view home);
// The first of `paths` that exists as any kind of entry; empty when none does.
std::string firstExisting(const std::vector<std::string>& paths);

// Ids and names that may go into an engine path: [A-Za-z0-9][A-Za-z0-9_.-]*.
bool validName(std::string_view s);
// Image references: [A-Za-z0-9._/:@-]+ with no "." or ".." segment between slashes.
bool validImageRef(std::string_view s);
// The same as input errors naming the refused text.
base::Status checkContainerId(std::string_view id);
base::Status checkVolumeName(std::string_view name);
base::Status checkImageRef(std::string_view ref);

struct Port {
  int64_t host = 0;
  int64_t container = 0;
  std::string proto;
};

// Times are UTC; none is the zero time. The engine's Unix seconds may lie past the nanosecond
// clock's end in 2262.
using Time = std::optional<base::UnixTime>;

struct Container {
  std::string id;
  std::string name;
  std::string image;
  std::string state;
  std::string status;
  std::vector<Port> ports;
  Time createdAt;
};

struct Image {
  std::string id;
  std::vector<std::string> tags;
  bool dangling = false;
  int64_t size = 0;
  int64_t inUse = 0;
  Time createdAt;
};

struct Volume {
  std::string name;
  std::string driver;
  std::string mountpoint;
  bool anonymous = false;
  Time createdAt;
};

struct VolumeUsage {
  int64_t size = 0;
  int64_t refCount = 0;
};

struct Usage {
  std::map<std::string, VolumeUsage> volumes;
};

// The records as the endpoints write them; empty port and tag lists are null.
base::json::Value toJSON(const Container& c);
base::json::Value toJSON(const Image& i);
base::json::Value toJSON(const Volume& v);
base::json::Value toJSON(const Usage& u);
// RFC 3339 in UTC, fractional seconds only when not zero; the zero time is year 1.
std::string timeText(const Time& t);

// The record mappings from the engine's entries.
Container containerFrom(const base::json::Value& entry);
Image imageFrom(const base::json::Value& entry);
Volume volumeFrom(const base::json::Value& entry);

// One engine answer: its status and the first bytes of its body.
struct Answer {
  int status = 0;
  std::string body;
  // The body went on past what was kept.
  bool cut = false;
};

// The error of an answer with an unexpected status: "docker: " and the JSON `message`, else the
// trimmed body.
base::Error daemonError(const Answer& a);

// The payloads of a multiplexed output stream, concatenated; text that is not multiplexed is kept
// as it is. Never fails: truncation only ends the text early.
std::string demux(std::string_view stream);

// A readable, closable byte source.
class Source {
 public:
  virtual ~Source() = default;
  // Up to buf.size() bytes; 0 at the end.
  virtual base::Result<size_t> read(std::span<char> buf) = 0;
  virtual base::Status close() = 0;
};

// The payload of a multiplexed stream as it arrives, read through a 4096-byte buffer. A clean end
// between frames is the end; a header cut short is an error.
class DemuxStream : public Source {
 public:
  explicit DemuxStream(std::unique_ptr<Source> src) : src_(std::move(src)) {}
  base::Result<size_t> read(std::span<char> buf) override;
  base::Status close() override { return src_->close(); }

 private:
  // Exactly n bytes, or an error; kEOF when the stream ended first, with `got` bytes read.
  base::Status readFull(char* out, size_t n, size_t& got);
  // Fills the buffer once when it is empty; 0 at the end.
  base::Result<size_t> fill();

  std::unique_ptr<Source> src_;
  std::string buf_ = std::string(4096, '\0');
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t remaining_ = 0;
  // A frame header was seen: a cut header is an error, not data.
  bool muxed_ = false;
  // Bytes of a stream that turned out not to be multiplexed, read but not yet handed out.
  std::string held_;
};

// What to run. No terminal, standard input, labels, user or working folder is ever sent.
struct PortMap {
  std::string hostIP{};  // empty is 127.0.0.1
  int64_t host = 0;
  int64_t container = 0;  // always TCP
};
struct Mount {
  std::string hostPath{};
  std::string containerPath{};  // always read-only
};
struct RunSpec {
  std::string name{};
  std::string image{};
  std::vector<std::string> cmd{};
  std::map<std::string, std::string> env{};
  std::string network{};
  std::vector<PortMap> ports{};
  std::string restart{};
  std::vector<Mount> mounts{};
};

// The container create body.
base::json::Value createBody(const RunSpec& spec);

struct ExecResult {
  int64_t exitCode = 0;
  std::string output;
};
struct RunResult {
  int64_t status = 0;
  std::string logs;
};

// The actions Act accepts.
bool knownAction(std::string_view action);

class Client {
 public:
  // A client of the engine at `socket` whose short requests end after `timeout`. It does not
  // connect. An empty socket makes a client whose every call fails as unreachable.
  Client(std::string socket, base::Duration timeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& socket() const { return socket_; }

  base::Result<std::vector<Container>> Containers(const base::Context& ctx) const;
  // The last `tail` lines of standard output and error (200 when tail <= 0), at most 1 MiB read.
  base::Result<std::string> Logs(const base::Context& ctx, const std::string& id,
                                 int64_t tail) const;
  // start, stop or restart.
  base::Status Act(const base::Context& ctx, const std::string& id,
                   const std::string& action) const;
  base::Result<std::vector<Image>> Images(const base::Context& ctx) const;
  base::Result<std::vector<Volume>> Volumes(const base::Context& ctx) const;
  base::Result<docker::Usage> Usage(const base::Context& ctx) const;
  base::Status RemoveImage(const base::Context& ctx, const std::string& id) const;
  base::Status RemoveVolume(const base::Context& ctx, const std::string& name) const;

  // Creates and starts a container that lives on under its restart policy; the full id. A
  // container whose start fails is left created.
  base::Result<std::string> Run(const base::Context& ctx, const RunSpec& spec) const;
  // Runs a container to its end: its exit status and last 400 log lines. Once created, the
  // container is removed on every way out, even after the context has ended.
  base::Result<RunResult> RunOnce(const base::Context& ctx, const RunSpec& spec) const;
  // The container whose name equals `name` byte for byte.
  base::Result<std::optional<Container>> FindByName(const base::Context& ctx,
                                                    const std::string& name) const;
  // Removes a container with its anonymous volumes; one that does not exist counts as removed.
  base::Status RemoveContainer(const base::Context& ctx, const std::string& id, bool force) const;
  // Runs a command in a running container: its exit code and its standard output and error
  // interleaved. Output past 1 MiB is an error, not a silent cut.
  base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& id,
                                const std::vector<std::string>& cmd) const;
  // Runs a command and hands its standard output over as it comes; the caller reads to the end
  // and closes the stream, before the client goes away: a thread of the stream's own carries the
  // transfer.
  // `execId`, when given, receives the exec's id for ExecExitCode.
  base::Result<std::unique_ptr<Source>> ExecStream(const base::Context& ctx, const std::string& id,
                                                   const std::vector<std::string>& cmd,
                                                   std::string* execId = nullptr) const;
  // The exit code of a finished exec; none while it still runs.
  base::Result<std::optional<int64_t>> ExecExitCode(const base::Context& ctx,
                                                    const std::string& execId) const;

  // One request and its answer, at most `keep` bytes of a success body and 8 KiB of any other.
  // `body` is sent as JSON when given. The short client serves `longClient` false.
  base::Result<Answer> call(const base::Context& ctx, bool longClient, const std::string& method,
                            const std::string& path, const base::json::Value* body,
                            size_t keep) const;

 private:
  base::Result<std::string> create(const base::Context& ctx, const RunSpec& spec) const;
  base::Status start(const base::Context& ctx, const std::string& id) const;
  base::Result<std::string> execCreate(const base::Context& ctx, const std::string& id,
                                       const std::vector<std::string>& cmd, bool stderrToo) const;
  base::Result<base::json::Value> inspectExec(const base::Context& ctx,
                                              const std::string& execId) const;
  base::Status remove(const base::Context& ctx, const std::string& path) const;

  std::string socket_;
  std::shared_ptr<base::http::Client> short_;
  std::shared_ptr<base::http::Client> long_;
};

}  // namespace runner::docker
