#include "runner/internal/httpapi/git_identity_http.h"

#include "runner/internal/github/credentials.h"
#include "runner/internal/gitops/git_identity.h"
#include "runner/internal/httpapi/answer.h"

namespace runner::httpapi {

using runner::github::effectiveIdentity;

void GitIdentityHttp::handleGitIdentity(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  writeJSON(w, 200, toJSON(effectiveIdentity(r.context(), ws->dir, store_.get())));
}

std::vector<Route> GitIdentityHttp::routes() {
  Rows<GitIdentityHttp> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/git/identity", {on.get(&GitIdentityHttp::handleGitIdentity)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
