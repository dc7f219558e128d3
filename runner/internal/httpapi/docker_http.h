#pragma once

// The containers panel: the engine's reachability, its containers, one container's log tail,
// images, volumes and disk use per volume, and five changes (start, stop or restart a container,
// remove an image or a volume) that only describe themselves until the request confirms them. A
// confirmed change is recorded in the work journal.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "runner/internal/docker/docker.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/journal/store.h"

namespace runner::httpapi {

class DockerHttp : public HttpFeature {
 public:
  // `journal` may be absent; without `docker` the status says so (with `whyNoDocker` when it says
  // why) and every other route answers 503 "docker_unavailable".
  DockerHttp(std::shared_ptr<const docker::Client> docker,
             std::shared_ptr<journal::Journal> journal, std::string whyNoDocker = {})
      : docker_(std::move(docker)),
        journal_(std::move(journal)),
        whyNoDocker_(std::move(whyNoDocker)) {}

  std::vector<Route> routes() override;
  void handleDockerStatus(W& w, R& r);
  void handleDockerContainers(W& w, R& r);
  void handleDockerLogs(W& w, R& r);
  void handleDockerAction(W& w, R& r);
  void handleDockerImages(W& w, R& r);
  void handleDockerVolumes(W& w, R& r);
  void handleDockerUsage(W& w, R& r);
  void handleDockerRemoveImage(W& w, R& r) { handleDockerRemove(w, r, "image"); }
  void handleDockerRemoveVolume(W& w, R& r) { handleDockerRemove(w, r, "volume"); }

 private:
  void handleDockerRemove(W& w, R& r, std::string_view kind);
  // Appends the event of a confirmed change; false only when the append failed.
  bool journaled(const std::string& id, const std::string& title, std::string_view body);

  std::shared_ptr<const docker::Client> docker_;
  std::shared_ptr<journal::Journal> journal_;
  const std::string whyNoDocker_;
};

// The answer of a failed engine call: 503 "docker_unavailable" when the engine could not be
// reached, 400 "bad_request" for a refused name, else 502 "docker_error"; the message is the
// error's text.
void dockerFail(W& w, const base::Error& err);

// The `tail` query value as a signed decimal, clamped to the 64-bit range; 0 when missing or
// unreadable.
int64_t tailParam(std::string_view v);

}  // namespace runner::httpapi
