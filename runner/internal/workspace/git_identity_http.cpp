#include "runner/internal/workspace/git_identity_http.h"

#include "runner/internal/workspace/answer.h"
#include "runner/internal/workspace/git_identity.h"

namespace runner::workspace {

void GitIdentityHttp::handleGitIdentity(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  writeJSON(w, 200, toJSON(effectiveIdentity(r.context(), ws->dir, store_.get())));
}

}  // namespace runner::workspace
