#include <map>
#include <string>

#include "runner/internal/workspace/answer.h"
#include "runner/internal/workspace/server.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::workspace {

void Server::handleCreateLocal(W& w, R& r) {
  auto body = decodeJSON(r, {"parent", "name", "files"});
  if (!body || !body->is_object()) return writeErr(w, 400, "bad_request", "invalid JSON body");
  std::string parent, name;
  std::map<std::string, std::string> files;
  for (auto [key, out] : {std::pair{"parent", &parent}, std::pair{"name", &name}}) {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string()) return writeErr(w, 400, "bad_request", "invalid JSON body");
    *out = it->get<std::string>();
  }
  if (auto it = body->find("files"); it != body->end() && !it->is_null()) {
    if (!it->is_object()) return writeErr(w, 400, "bad_request", "invalid JSON body");
    for (const auto& [path, text] : it->items()) {
      if (!text.is_string()) return writeErr(w, 400, "bad_request", "invalid JSON body");
      files[path] = text.get<std::string>();
    }
  }
  auto res = m_->CreateLocal(r.context(), parent, name, files);
  if (!res) {
    const auto& e = res.error();
    if (isInputErr(e)) return writeErr(w, 400, "bad_request", e.message());
    if (isNotFoundErr(e)) return writeErr(w, 404, "not_found", e.message());
    if (e.is(kAlreadyRepo)) return writeErr(w, 409, "already_a_repo", e.message());
    if (e.is(kFolderNotEmpty)) return writeErr(w, 409, "folder_exists", e.message());
    return writeErr(w, 500, "create_failed", e.message());
  }
  writeJSON(w, 200, res->toJSON());
}

}  // namespace runner::workspace
