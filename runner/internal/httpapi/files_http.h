#pragma once

// The file and folder routes of a workspace and its materialisation.

#include <functional>
#include <memory>
#include <vector>

#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

class FilesHttp : public HttpFeature {
 public:
  FilesHttp(std::shared_ptr<workspace::Manager> m, std::function<void()> recallKick,
            gitops::GitAuth git)
      : m_(std::move(m)), recallKick_(std::move(recallKick)), git_(std::move(git)) {}

  std::vector<Route> routes() override;
  void handleTree(W& w, R& r);
  void handleGetFile(W& w, R& r);
  void handlePutFile(W& w, R& r);
  void handleDeleteFile(W& w, R& r);
  void handleMaterialize(W& w, R& r);
  void handleMakeDir(W& w, R& r);
  void handleDeleteDir(W& w, R& r);
  void handleRename(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
  std::function<void()> recallKick_;
  gitops::GitAuth git_;
};

}  // namespace runner::httpapi
