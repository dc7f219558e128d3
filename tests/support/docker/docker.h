#pragma once

// A stand-in for the part of the Docker Engine API the runner speaks, on a Unix socket in a
// temporary folder: the container, image, volume and disk-usage lists; a container's logs; start,
// stop and restart; create, wait and remove; exec create, start (a multiplexed stream) and
// inspect; image and volume removal. Lists and outcomes are scripted, any path can be given a
// fixed answer and a delay, and every request is recorded. Path segments are matched after
// decoding, so an escaped "/" or "?" stays inside its segment.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace testsupport {

struct DockerRequest {
  std::string method;
  std::string rawPath;  // as sent, still escaped, without the query
  std::string query;    // as sent, without the "?"
  std::string contentType;
  std::string body;
};

// What a container made by create does when started and waited for, chosen by its image.
struct DockerRunScript {
  int startStatus = 204;
  std::string startMessage{};  // the error message of a failed start
  int64_t exitCode = 0;
  // The raw log stream the logs path answers (see dockerFrame).
  std::string logs{};
  // The wait answers only once the client goes away.
  bool waitForever = false;
};

// One exec, taken in order by each exec create (the default one when none is queued).
struct DockerExecScript {
  // The multiplexed frames the start answers; frames of standard error are dropped when the
  // create did not attach it.
  std::vector<std::pair<int, std::string>> frames{};
  // Raw bytes sent after the frames, as they are.
  std::string raw{};
  int64_t exitCode = 0;
  // Inspections that still report the exec running.
  int runningInspects = 0;
};

// An 8-byte frame header for `stream` (0, 1, 2) and the payload.
std::string dockerFrame(int stream, const std::string& payload);

class DockerEngine {
 public:
  // Listens on "docker.sock" in a fresh temporary folder; throws when it cannot.
  DockerEngine();
  ~DockerEngine();
  DockerEngine(const DockerEngine&) = delete;
  DockerEngine& operator=(const DockerEngine&) = delete;

  const std::string& socket() const { return socket_; }
  // Stops serving and removes the socket: the engine is gone.
  void stop();

  // The answers of the list paths, in the engine's JSON.
  void setContainers(base::json::Value list);
  void setImages(base::json::Value list);
  void setVolumes(base::json::Value object);
  void setUsage(base::json::Value object);
  void setLogs(const std::string& id, std::string stream);
  void setRun(const std::string& image, DockerRunScript script);
  void queueExec(DockerExecScript script);

  // A fixed answer for the method and decoded path (query not compared), before anything else.
  void answer(const std::string& method, const std::string& path, int status, std::string body,
              std::chrono::milliseconds delay = {});

  std::vector<DockerRequest> requests() const;
  // The requests whose method matches and whose raw path begins with `prefix`.
  std::vector<DockerRequest> requestsTo(const std::string& method, const std::string& prefix) const;
  // The names of the containers that exist now (listed or made by create), in order of making.
  std::vector<std::string> liveContainers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string dir_;
  std::string socket_;
};

}  // namespace testsupport
