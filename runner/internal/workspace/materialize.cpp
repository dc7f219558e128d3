// Writing a whole project into an empty workspace in one request.

#include <algorithm>

#include "base/fs.h"
#include "runner/internal/workspace/answer.h"
#include "runner/internal/workspace/files.h"
#include "runner/internal/workspace/gitcmd.h"
#include "runner/internal/workspace/paths.h"
#include "runner/internal/workspace/server.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::workspace {

inline constexpr size_t kMaxMaterializeBody = 64u << 20;
inline constexpr size_t kMaxMaterializeFiles = 5000;

base::Result<bool> workspaceIsEmpty(const std::string& folder) {
  auto entries = base::fs::readDir(folder);
  if (!entries) return base::fail(entries.error());
  return std::all_of(entries->begin(), entries->end(),
                     [](const base::fs::DirEntry& e) { return e.name == ".git"; });
}

void Server::handleMaterialize(W& w, R& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  auto body = r.readBody(kMaxMaterializeBody);
  if (!body) {
    if (body.error().is(base::http::kBodyTooLarge)) {
      return writeErr(w, 413, "too_large", "project exceeds 64 MiB");
    }
    return writeErr(w, 400, "bad_request", "unreadable body");
  }
  auto v = base::json::parse(*body);
  if (!v) return writeErr(w, 400, "bad_request", "files are required");
  auto req = matchFields(*v, {"files", "commit"});
  if (!req) return writeErr(w, 400, "bad_request", "files are required");
  auto filesIt = req->find("files");
  if (filesIt == req->end() || !filesIt->is_object() || filesIt->empty()) {
    return writeErr(w, 400, "bad_request", "files are required");
  }
  std::map<std::string, std::string> files;
  for (auto& [k, val] : filesIt->items()) {
    if (!val.is_string()) return writeErr(w, 400, "bad_request", "files are required");
    files[k] = val.get<std::string>();
  }
  bool commit = false;
  if (auto c = req->find("commit"); c != req->end() && !c->is_null()) {
    if (!c->is_boolean()) return writeErr(w, 400, "bad_request", "files are required");
    commit = c->get<bool>();
  }
  if (files.size() > kMaxMaterializeFiles) {
    return writeErr(w, 413, "too_large", "project has more than 5000 files");
  }
  // Two materializes of one workspace must not both pass the emptiness test.
  auto held = lockKey(ws->dir);
  auto empty = workspaceIsEmpty(ws->dir);
  if (!empty) return writeErr(w, 500, "read_failed", empty.error().message());
  if (!*empty) {
    return writeErr(w, 409, "not_empty",
                    "this folder already has files \u2014 nothing was overwritten");
  }
  std::vector<std::pair<std::string, const std::string*>> targets;
  for (const auto& [key, text] : files) {
    auto p = checkedPath(ws->dir, key);
    if (!p) return writeErr(w, 400, "bad_request", key + ": " + p.error().message());
    targets.emplace_back(*p, &text);
  }
  int64_t written = 0;
  for (const auto& [p, text] : targets) {
    if (auto st = base::fs::makeDirAll(base::fs::dirName(p), 0755); !st) {
      return writeErr(w, 500, "write_failed", st.error().message());
    }
    if (auto st = base::fs::writeFileAtomic(p, *text, 0644); !st) {
      return writeErr(w, 500, "write_failed", st.error().message());
    }
    ++written;
  }
  bool committed = false;
  if (commit && gitOut(r.context(), ws->dir, kGitShort, {"add", "-A"})) {
    committed = gitOut(r.context(), ws->dir, kGitShort,
                       {"commit", "-m", "Vemora: project files from the cloud"})
                    .has_value();
  }
  auto branch = gitOut(r.context(), ws->dir, kGitShort, {"rev-parse", "--abbrev-ref", "HEAD"});
  base::json::Value out = base::json::Value::object();
  out["written"] = written;
  out["committed"] = committed;
  out["branch"] = branch ? *branch : "";
  writeJSON(w, 200, out);
}

}  // namespace runner::workspace
