// A workspace's files and folders: list, read, write, delete, make, rename.

#include "runner/internal/httpapi/files_http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/strings.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/paths/paths.h"
#include "runner/internal/workspace/files.h"
#include "runner/internal/workspace/project.h"
#include "runner/internal/workspace/tables.h"

namespace runner::httpapi {

using runner::gitops::gitOut;
using runner::gitops::kGitShort;
using runner::paths::checkedPath;
using runner::paths::kRelPathText;
using runner::workspace::buildSubtree;
using runner::workspace::fileContentType;
using runner::workspace::lockKey;
using runner::workspace::workspaceIsEmpty;
using runner::workspace::writeFileBeneath;
using runner::workspace::writeFilesBeneath;

inline constexpr size_t kMaxMaterializeBody = 64u << 20;
inline constexpr size_t kMaxMaterializeFiles = 5000;

inline constexpr size_t kMaxPutBody = 32u << 20;

namespace {

// Files from a cloned repository are served from the runner's own origin: they must never run
// script there, where the page's address may hold the token.
void fileHeaders(base::http::ResponseWriter& w) {
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Security-Policy", "sandbox");
}

// The workspace folder as a descriptor every file operation of a request resolves beneath, so a
// folder swapped for a link while the request runs cannot lead it outside.
std::optional<base::fs::Fd> openWsRoot(W& w, const WsDir& ws) {
  auto fd = base::fs::openRoot(ws.dir);
  if (!fd) {
    writeErr(w, 404, "not_found", "workspace not found");
    return std::nullopt;
  }
  return std::move(*fd);
}

// Answers a path refused at the moment of use as the path rules would have: true when answered.
bool answerRefused(W& w, const base::Error& e) {
  if (e.is(base::fs::kOutside)) {
    writeErr(w, 400, "bad_request", std::string(kRelPathText));
    return true;
  }
  if (e.is(base::fs::kPathTooLong)) {
    writeErr(w, 400, "bad_request", e.message());
    return true;
  }
  return false;
}

std::string parentRel(std::string_view rel) {
  size_t cut = rel.rfind('/');
  return cut == std::string_view::npos ? std::string() : std::string(rel.substr(0, cut));
}

bool strOrAbsent(const base::json::Value& v, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = v.find(k);
    if (it != v.end() && !it->is_null() && !it->is_string()) return false;
  }
  return true;
}

}  // namespace

void FilesHttp::handleTree(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  std::string path = r.queryValue("path");
  path = std::string(base::trimView(path, "/"));
  if (!path.empty()) {
    if (auto p = checkedPath(ws->dir, path); !p) {
      return writeErr(w, 400, "bad_request", p.error().message());
    }
  }
  auto root = openWsRoot(w, *ws);
  if (!root) return;
  auto dir = base::fs::openBeneath(root->get(), path, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (answerRefused(w, dir.error())) return;
    return writeErr(w, 404, "not_found", dir.error().message());
  }
  auto nodes = buildSubtree(dir->procPath(), path, depthParam(r));
  if (!nodes) return writeErr(w, 404, "not_found", nodes.error().message());
  base::json::Value out = base::json::Value::object();
  out["path"] = path;
  out["tree"] = std::move(*nodes);
  writeJSON(w, 200, out);
}

void FilesHttp::handleGetFile(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto p = wildcardPath(w, r, ws->dir);
  if (!p) return;
  auto root = openWsRoot(w, *ws);
  if (!root) return;
  // Non-blocking, so that a FIFO is refused rather than waited on.
  auto fd = base::fs::openBeneath(root->get(), p->rel, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (answerRefused(w, fd.error())) return;
    return writeErr(w, 404, "not_found", "file not found");
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return writeErr(w, 404, "not_found", "file not found");
  }
  auto data = base::fs::readAll(fd->get());
  if (!data) {
    return writeErr(w, 500, "read_failed", "read " + p->abs + ": " + data.error().message());
  }
  fileHeaders(w);
  w.header().set("Content-Type", fileContentType(p->abs));
  w.writeHeader(200);
  (void)w.write(*data);
}

void FilesHttp::handlePutFile(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto p = wildcardPath(w, r, ws->dir);
  if (!p) return;
  auto root = openWsRoot(w, *ws);
  if (!root) return;
  if (r.header("If-None-Match") == "*" && base::fs::statBeneath(root->get(), p->rel)) {
    return writeErr(w, 412, "already_exists", p->rel + " already exists");
  }
  auto body = r.readBody(kMaxPutBody);
  if (!body) {
    // A body past the limit is refused whole rather than stored cut short.
    if (body.error().is(base::http::kBodyTooLarge)) {
      return writeErr(w, 413, "too_large", "file exceeds 32 MiB");
    }
    return writeErr(w, 400, "bad_request", "unreadable body");
  }
  if (auto st = base::fs::makeDirsBeneath(root->get(), parentRel(p->rel), 0755); !st) {
    if (answerRefused(w, st.error())) return;
    return writeErr(w, 500, "write_failed", st.error().message());
  }
  if (auto st = writeFileBeneath(root->get(), p->rel, *body); !st) {
    if (answerRefused(w, st.error())) return;
    return writeErr(w, 500, "write_failed", st.error().message());
  }
  if (recallKick_) recallKick_();
  w.writeHeader(204);
}

void FilesHttp::handleDeleteFile(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto p = wildcardPath(w, r, ws->dir);
  if (!p) return;
  auto root = openWsRoot(w, *ws);
  if (!root) return;
  auto info = base::fs::statBeneath(root->get(), p->rel);
  if (!info) {
    if (answerRefused(w, info.error())) return;
    return writeErr(w, 404, "not_found", "file not found");
  }
  if (info->isDir()) {
    return writeErr(w, 400, "bad_request", "path is a directory; use the dirs route");
  }
  if (auto st = base::fs::unlinkBeneath(root->get(), p->rel); !st) {
    if (answerRefused(w, st.error())) return;
    return writeErr(w, 500, "delete_failed", st.error().message());
  }
  if (recallKick_) recallKick_();
  w.writeHeader(204);
}

void FilesHttp::handleMakeDir(W& w, R& r) {
  auto body = decodeJSON(r, {"path"});
  if (refuseOversized(w, body)) return;
  if (refusedNul(w, body, {"path"})) return;
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  if (!body || !strOrAbsent(*body, {"path"})) {
    return writeErr(w, 400, "bad_request", "invalid JSON body");
  }
  std::string path = base::json::strAt(*body, "path");
  auto abs = checkedPath(ws->dir, path);
  if (!abs) return writeErr(w, 400, "bad_request", abs.error().message());
  auto root = openWsRoot(w, *ws);
  if (!root) return;
  if (auto st = base::fs::makeDirsBeneath(root->get(), path, 0755); !st) {
    if (answerRefused(w, st.error())) return;
    return writeErr(w, 500, "mkdir_failed", st.error().message());
  }
  base::json::Value out = base::json::Value::object();
  out["path"] = path;
  writeJSON(w, 201, out);
}

void FilesHttp::handleDeleteDir(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto p = wildcardPath(w, r, ws->dir);
  if (!p) return;
  auto root = openWsRoot(w, *ws);
  if (!root) return;
  auto info = base::fs::statBeneath(root->get(), p->rel);
  if (!info) {
    if (answerRefused(w, info.error())) return;
    return writeErr(w, 404, "not_found", "directory not found");
  }
  if (!info->isDir()) return writeErr(w, 400, "bad_request", "path is a file; use the files route");
  auto parent = base::fs::openParentBeneath(root->get(), p->rel);
  if (!parent) {
    if (answerRefused(w, parent.error())) return;
    return writeErr(w, 500, "delete_failed", parent.error().message());
  }
  // Through the pinned parent: removeAll itself never leaves the tree through a link below it.
  if (auto st = base::fs::removeAll(parent->dir.procPath() + "/" + parent->name); !st) {
    return writeErr(w, 500, "delete_failed", st.error().message());
  }
  w.writeHeader(204);
}

void FilesHttp::handleRename(W& w, R& r) {
  auto body = decodeJSON(r, {"from", "to", "type"});
  if (refuseOversized(w, body)) return;
  if (refusedNul(w, body, {"from", "to"})) return;
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  if (!body || !strOrAbsent(*body, {"from", "to", "type"})) {
    return writeErr(w, 400, "bad_request", "invalid JSON body");
  }
  std::string from = base::json::strAt(*body, "from"), to = base::json::strAt(*body, "to"),
              type = base::json::strAt(*body, "type");
  if (type != "file" && type != "dir") {
    return writeErr(w, 400, "bad_request", "type must be 'file' or 'dir'");
  }
  if (from == to) return writeErr(w, 400, "bad_request", "from and to are the same path");
  if (to.starts_with(from + "/")) {
    return writeErr(w, 400, "bad_request", "cannot move a folder into itself");
  }
  auto fromAbs = checkedPath(ws->dir, from);
  if (!fromAbs) return writeErr(w, 400, "bad_request", fromAbs.error().message());
  auto toAbs = checkedPath(ws->dir, to);
  if (!toAbs) return writeErr(w, 400, "bad_request", toAbs.error().message());
  auto root = openWsRoot(w, *ws);
  if (!root) return;
  int rootFd = root->get();
  if (auto info = base::fs::statBeneath(rootFd, from); !info) {
    if (answerRefused(w, info.error())) return;
    return writeErr(w, 404, "not_found", from + " not found");
  }
  if (auto info = base::fs::lstatBeneath(rootFd, to); info) {
    return writeErr(w, 409, "conflict", to + " already exists");
  } else if (answerRefused(w, info.error())) {
    return;
  }
  if (auto st = base::fs::makeDirsBeneath(rootFd, parentRel(to), 0755); !st) {
    if (answerRefused(w, st.error())) return;
    return writeErr(w, 500, "rename_failed", st.error().message());
  }
  // The move itself refuses to replace what appeared at `to` since the test above.
  if (auto st = base::fs::renameBeneath(rootFd, from, to, true); !st) {
    if (st.error().is(base::kExist)) return writeErr(w, 409, "conflict", to + " already exists");
    if (answerRefused(w, st.error())) return;
    return writeErr(w, 500, "rename_failed", st.error().message());
  }
  w.writeHeader(204);
}

void FilesHttp::handleMaterialize(W& w, R& r) {
  auto body = r.readBody(kMaxMaterializeBody);
  base::Result<base::json::Value> v = base::fail(base::Error("unreadable body"));
  if (body) v = base::json::parse(*body);
  if (v && refusedNul(w, base::json::matchFields(*v, {"files"}), {"files"})) return;
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  if (!body) {
    if (body.error().is(base::http::kBodyTooLarge)) {
      return writeErr(w, 413, "too_large", "project exceeds 64 MiB");
    }
    return writeErr(w, 400, "bad_request", "unreadable body");
  }
  if (!v) return writeErr(w, 400, "bad_request", "files are required");
  auto req = base::json::matchFields(*v, {"files", "commit"});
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
  auto held = lockKey(ws->dir, r.context());
  if (!held) return;
  auto root = openWsRoot(w, *ws);
  if (!root) return;
  auto empty = workspaceIsEmpty(root->get());
  if (!empty) return writeErr(w, 500, "read_failed", empty.error().message());
  if (!*empty) {
    return writeErr(w, 409, "not_empty",
                    "this folder already has files \u2014 nothing was overwritten");
  }
  for (const auto& [key, text] : files) {
    if (auto p = checkedPath(ws->dir, key); !p) {
      return writeErr(w, 400, "bad_request", key + ": " + p.error().message());
    }
  }
  int64_t written = 0;
  if (auto st = writeFilesBeneath(root->get(), files, written); !st) {
    if (answerRefused(w, st.error())) return;
    return writeErr(w, 500, "write_failed", st.error().message());
  }
  bool committed = false;
  if (commit && gitOut(r.context(), ws->dir, kGitShort, {"add", "-A"})) {
    committed = gitOut(r.context(), git_, ws->dir, kGitShort,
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

std::vector<Route> FilesHttp::routes() {
  Rows<FilesHttp> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/tree", {on.get(&FilesHttp::handleTree)}},
      {"/workspaces/{id}/files/{path...}", {on.get(&FilesHttp::handleGetFile), on.put(&FilesHttp::handlePutFile), on.del(&FilesHttp::handleDeleteFile)}},
      {"/workspaces/{id}/materialize", {on.post(&FilesHttp::handleMaterialize)}},
      {"/workspaces/{id}/dirs", {on.post(&FilesHttp::handleMakeDir)}},
      {"/workspaces/{id}/dirs/{path...}", {on.del(&FilesHttp::handleDeleteDir)}},
      {"/workspaces/{id}/rename", {on.post(&FilesHttp::handleRename)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
