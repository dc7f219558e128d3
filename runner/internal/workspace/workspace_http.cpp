#include "runner/internal/workspace/answer.h"
#include "runner/internal/workspace/groups.h"
#include "runner/internal/workspace/server.h"

namespace runner::workspace {

void Server::handleEnsure(W& w, R& r) {
  auto body = decodeJSON(r, {"id", "gitUrl", "ref"});
  if (!body) return writeErr(w, 400, "bad_request", "invalid JSON body");
  std::string fields[3];
  const char* names[3] = {"id", "gitUrl", "ref"};
  for (int i = 0; i < 3; ++i) {
    auto it = body->find(names[i]);
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string()) return writeErr(w, 400, "bad_request", "invalid JSON body");
    fields[i] = it->get<std::string>();
  }
  auto done = jobs_.begin();
  auto res = m_->Ensure(r.context(), fields[0], fields[1], fields[2]);
  done();
  if (!res) {
    if (isInputErr(res.error())) return writeErr(w, 400, "bad_request", res.error().message());
    return writeErr(w, 500, "ensure_failed", res.error().message());
  }
  if (recallKick_) recallKick_();
  writeJSON(w, 200, res->toJSON());
}

void Server::handleList(W& w, R& r) {
  auto list = m_->List(r.context());
  if (!list) return writeErr(w, 500, "list_failed", list.error().message());
  base::json::Value out = base::json::Value::array();
  for (auto& s : *list) {
    s.group = groups().Of(s.id);
    out.push_back(s.toJSON());
  }
  writeJSON(w, 200, out);
}

}  // namespace runner::workspace
