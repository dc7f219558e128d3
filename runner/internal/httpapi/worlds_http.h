#pragma once

// The task worlds over HTTP: list, create, delete and the stack actions, the answers of the
// world errors, and the world's variables for commands the server starts in a folder.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/worlds/manager.h"

namespace runner::httpapi {

class WorldsHttp : public HttpFeature {
 public:
  // Without worlds every route answers 503 "worlds_unavailable".
  explicit WorldsHttp(std::shared_ptr<worlds::Worlds> worlds) : worlds_(std::move(worlds)) {}

  std::vector<Route> routes() override;
  void handleWorldsList(W& w, R& r);
  void handleWorldCreate(W& w, R& r);
  void handleWorldDelete(W& w, R& r);
  void handleWorldAction(W& w, R& r);

 private:
  std::shared_ptr<worlds::Worlds> worlds_;
};

// 404 "no_such_world", 409 "no_stack", 400 "bad_request" for refused input, else 500
// "world_error"; the message is the error's text.
void worldFail(W& w, const base::Error& err);

// The environment of a command that runs in `folder`: `env` as given when the folder lies in no
// world (empty meaning the runner's own, cleaned); otherwise `env`, or the cleaned environment
// when it is empty, with the world's variables laid over it.
std::vector<std::string> withWorldEnv(worlds::Worlds* worlds, const std::string& folder,
                                      std::vector<std::string> env);

}  // namespace runner::httpapi
