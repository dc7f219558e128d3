#include "runner/internal/httpapi/worlds_http.h"

#include <optional>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::httpapi {
namespace {

using base::json::Value;

// True only for a body whose `confirm` is the JSON true; a missing or unreadable body confirms
// nothing. Nothing when the body went past its cap, which is answered here.
std::optional<bool> confirmed(W& w, R& r) {
  auto body = decodeJSON(r, {"confirm"});
  if (refuseOversized(w, body)) return std::nullopt;
  if (!body) return false;
  auto it = body->find("confirm");
  return it != body->end() && it->is_boolean() && it->get<bool>();
}

// The repository of a new world, named as the client named it: an absolute folder that holds a
// repository. Anything else would reach git, whose failure names this computer's paths.
base::Status usableRepo(const std::string& repo) {
  const std::string given = base::quote(repo);
  if (!base::fs::isAbs(repo)) {
    return base::fail(base::inputErr("repo must be an absolute repository folder, not " + given));
  }
  auto st = base::fs::stat(repo);
  if (!st) return base::fail(base::inputErr("repo " + given + ": no such folder"));
  if (!st->isDir()) return base::fail(base::inputErr("repo " + given + " is not a folder"));
  if (!base::fs::lstat(base::fs::join(repo, ".git"))) {
    return base::fail(base::inputErr("repo " + given + " is not a git repository"));
  }
  return {};
}

void answerOutcome(W& w, const worlds::Worlds::Outcome& out) {
  if (!out.status) return worldFail(w, out.status.error());
  writeJSON(w, 200, out.world ? out.world->toJSON() : Value::object());
}

}  // namespace

void worldFail(W& w, const base::Error& err) {
  if (err.is(worlds::ErrNoSuchWorld)) {
    writeErr(w, 404, "no_such_world", err.message());
  } else if (err.is(worlds::ErrNoStack)) {
    writeErr(w, 409, "no_stack", err.message());
  } else if (err.is(worlds::ErrBranchCheckedOut)) {
    writeErr(w, 409, "branch_checked_out", err.message());
  } else if (base::isInputErr(err)) {
    writeErr(w, 400, "bad_request", err.message());
  } else {
    writeErr(w, 500, "world_error", err.message());
  }
}

void WorldsHttp::handleWorldsList(W& w, R&) {
  auto all = worlds_->List();
  if (!all) return worldFail(w, all.error());
  Value list = Value::array();
  for (const auto& rec : *all) list.push_back(rec.toJSON());
  Value v = Value::object();
  v["worlds"] = std::move(list);
  writeJSON(w, 200, v);
}

void WorldsHttp::handleWorldCreate(W& w, R& r) {
  auto body = decodeJSON(r, {"repo", "branch"});
  if (refuseOversized(w, body)) return;
  if (!body) return writeErr(w, 400, "bad_request", body.error().message());
  base::json::Reader rd(*body);
  std::string repo = base::trim(base::trimUnicodeView(rd.str("repo")));
  std::string branch = base::trim(base::trimUnicodeView(rd.str("branch")));
  if (const base::Error* e = rd.error()) return writeErr(w, 400, "bad_request", e->message());
  if (repo.empty() || branch.empty()) {
    return writeErr(w, 400, "bad_request", "repo and branch are both required");
  }
  if (auto st = usableRepo(repo); !st) return writeErr(w, 400, "bad_request", st.error().message());
  auto made = worlds_->Create(r.context(), repo, branch);
  if (!made) return worldFail(w, made.error());
  writeJSON(w, 200, made->toJSON());
}

void WorldsHttp::handleWorldAction(W& w, R& r) {
  std::string id = r.pathValue("id");
  std::string action = r.pathValue("action");
  if (action == "up") return answerOutcome(w, worlds_->Up(r.context(), id));
  if (action == "sleep") return answerOutcome(w, worlds_->Sleep(r.context(), id));
  if (action == "install") return answerOutcome(w, worlds_->Reinstall(r.context(), id));
  if (action == "reset") {
    auto yes = confirmed(w, r);
    if (!yes) return;
    if (!*yes) {
      return writeErr(w, 409, "confirm_required",
                      "resetting drops this world's database volume and runs its migrations "
                      "again; pass confirm:true");
    }
    return answerOutcome(w, worlds_->Reset(r.context(), id));
  }
  writeErr(w, 400, "bad_request", "action must be 'up', 'sleep', 'reset' or 'install'");
}

void WorldsHttp::handleWorldDelete(W& w, R& r) {
  std::string id = r.pathValue("id");
  auto yes = confirmed(w, r);
  if (!yes) return;
  if (!*yes) {
    auto rec = worlds_->Get(id);
    if (!rec) return worldFail(w, rec.error());
    Value v = Value::object();
    v["error"] = "confirm_required";
    v["message"] =
        "deleting this world removes its worktree and its database volume; the data in that "
        "database is lost. Pass confirm:true.";
    v["world"] = rec->toJSON();
    return writeJSON(w, 409, v);
  }
  auto gone = worlds_->Delete(r.context(), id);
  if (!gone.status) return worldFail(w, gone.status.error());
  Value v = Value::object();
  v["deleted"] = id;
  if (!gone.warning.empty()) v["warning"] = gone.warning;
  writeJSON(w, 200, v);
}

std::vector<std::string> withWorldEnv(worlds::Worlds* worlds, const std::string& folder,
                                      std::vector<std::string> env) {
  if (worlds == nullptr) return env;
  auto vars = worlds->EnvFor(folder);
  if (!vars || vars->empty()) return env;
  if (env.empty()) env = runnerenv::Environ();
  return runnerenv::overrideEnv(std::move(env), *vars);
}

std::vector<Route> WorldsHttp::routes() {
  using Self = WorldsHttp;
  Rows<Self> on(this, worlds_ != nullptr, "worlds_unavailable",
                "this runner was started without task worlds");
  // clang-format off
  return {
      {"/worlds", {on.get(&Self::handleWorldsList), on.post(&Self::handleWorldCreate)}},
      {"/worlds/{id}", {on.del(&Self::handleWorldDelete)}},
      {"/worlds/{id}/{action}", {on.post(&Self::handleWorldAction)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
