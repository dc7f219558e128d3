#include "runner/internal/httpapi/rooms_http.h"

#include <chrono>
#include <cstdint>

#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/paths/paths.h"
#include "runner/internal/workspace/room_worktrees.h"

namespace runner::httpapi {

using runner::gitops::GitCombined;
using runner::gitops::gitCombined;
using runner::gitops::kGitShort;
using runner::paths::validRef;

namespace {

constexpr size_t kMaxWakeBody = 64u << 10;

void notJSON(W& w) { writeErr(w, 400, "bad_request", "body must be JSON"); }

struct worktreeRequest {
  std::string workspace;
  std::string participant;
  bool force = false;
};

struct mergeRequest {
  std::string workspace;
  std::string proposal;
};

struct wakeRequest {
  std::string topic;
  int64_t since = 0;
};

base::Result<worktreeRequest> readWorktree(R& r) {
  auto v = decodeJSON(r, {"workspace", "participant", "force"});
  if (!v) return base::fail(v.error());
  base::json::Reader rd(*v);
  worktreeRequest req{rd.str("workspace"), rd.str("participant"), rd.boolean("force")};
  if (!rd.ok()) return base::fail(badShape());
  return req;
}

base::Result<mergeRequest> readMerge(R& r) {
  auto v = decodeJSON(r, {"workspace", "proposal"});
  if (!v) return base::fail(v.error());
  base::json::Reader rd(*v);
  mergeRequest req{rd.str("workspace"), rd.str("proposal")};
  if (!rd.ok()) return base::fail(badShape());
  return req;
}

base::Result<wakeRequest> readWake(R& r) {
  auto raw = decodeJSON(r, kMaxWakeBody);
  if (!raw) return base::fail(raw.error());
  auto v = base::json::matchFields(*raw, {"topic", "since", "participant"});
  if (!v) return base::fail(badShape());
  base::json::Reader rd(*v);
  wakeRequest req{rd.str("topic"), rd.i64("since")};
  (void)rd.str("participant");  // accepted, and of no use here
  if (!rd.ok()) return base::fail(badShape());
  return req;
}

}  // namespace

base::Status RoomsHttp::roomSay(const base::Context& ctx, std::string_view topic,
                                std::string_view kind, std::string_view text,
                                const std::map<std::string, std::string>& ref) const {
  if (!room_) return {};
  return room_->Say(ctx, topic, author_, kind, text, ref);
}

void RoomsHttp::handleRoomWorktree(W& w, R& r) {
  auto req = readWorktree(r);
  if (refuseOversized(w, req)) return;
  if (!req) return notJSON(w);
  if (base::trimView(req->participant).empty()) {
    return writeErr(w, 400, "bad_request", "participant is required");
  }
  const std::string topic = r.pathValue("topic");
  if (r.method() == "DELETE") {
    auto st =
        m_->ReleaseRoomWorktree(r.context(), req->workspace, topic, req->participant, req->force);
    // Peers read every refusal of a release as this one code.
    if (!st) return writeErr(w, 409, "worktree_dirty", st.error().message());
    base::json::Value out = base::json::Value::object();
    out["released"] = true;
    return writeJSON(w, 200, out);
  }
  auto made = m_->EnsureRoomWorktree(r.context(), req->workspace, topic, req->participant);
  if (!made) return writeErr(w, 400, "bad_request", made.error().message());
  writeJSON(w, 200, made->toJSON());
}

void RoomsHttp::handleRoomMerge(W& w, R& r) {
  if (!room_) {
    return writeErr(w, 503, "room_unconfigured",
                    "this runner is not connected to any room — set the control URL and the "
                    "owner's service token");
  }
  const std::string topic = r.pathValue("topic");
  if (topic.empty()) return writeErr(w, 400, "bad_request", "topic is required");
  auto req = readMerge(r);
  if (refuseOversized(w, req)) return;
  if (!req) return notJSON(w);
  if (base::trimView(req->proposal).empty()) {
    return writeErr(w, 400, "bad_request", "proposal is required");
  }
  auto proposals = room_->Proposals(r.context(), topic);
  if (!proposals) return writeErr(w, 502, "room_unreachable", proposals.error().message());
  const room::Proposal* found = nullptr;
  for (const auto& p : *proposals) {
    if (p.id == req->proposal) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) {
    return writeErr(w, 404, "not_found", "the room knows no proposal under this id");
  }
  if (found->status != "accepted") {
    return writeErr(w, 409, "not_accepted",
                    "this proposal is " + found->status + " — only an accepted one gets merged");
  }
  if (!found->green) {
    return writeErr(w, 409, "not_green", "a red proposal is not a candidate yet");
  }
  auto dir = m_->dir(req->workspace);
  if (!dir) return writeErr(w, 400, "bad_request", dir.error().message());
  const std::string& branch = found->branch;
  // The branch comes from the room: it must not reach git as an option.
  if (auto ok = validRef(branch); !ok) return writeErr(w, 400, "bad_request", ok.error().message());

  GitCombined merged =
      gitCombined(r.context(), git_, *dir, kGitShort,
                  {"merge", "--no-ff", branch, "-m", "merge " + branch + ": " + found->summary});
  if (!merged) {
    std::string output = merged.text;
    GitCombined aborted = gitCombined(r.context(), git_, *dir, kGitShort, {"merge", "--abort"});
    if (!aborted) output += "\n" + aborted.error().message();
    (void)roomSay(r.context(), topic, "fact",
                  "merge of " + branch + " failed — the tree was left untouched",
                  {{"branch", branch}});
    // The error repeats git's output; only its own text goes on when git said nothing.
    if (merged.text.empty()) output = merged.error().message() + output;
    return writeErr(w, 409, "merge_failed", base::trim(output));
  }
  (void)roomSay(r.context(), topic, "fact", "merged " + branch, {{"branch", branch}});
  base::json::Value out = base::json::Value::object();
  out["branch"] = branch;
  out["output"] = merged.text;
  out["merged"] = true;
  writeJSON(w, 200, out);
}

void RoomsHttp::handleRoomWake(W& w, R& r) {
  auto req = readWake(r);
  if (refuseOversized(w, req)) return;
  if (!req) return notJSON(w);
  const std::string topic = req->topic.empty() ? r.pathValue("topic") : req->topic;
  if (journal_) {
    journal::Event e;
    e.id = "room-wake-" + topic + "-" + base::base36(req->since);
    e.at = base::formatRFC3339(std::chrono::system_clock::now(), base::Zone::kUTC);
    e.source = "room";
    e.kind = "note";
    e.title = "room " + topic + ": something new from #" + std::to_string(req->since);
    (void)journal_(e);
  }
  base::json::Value out = base::json::Value::object();
  out["ok"] = true;
  out["since"] = req->since;
  writeJSON(w, 200, out);
}

std::vector<Route> RoomsHttp::routes() {
  Rows<RoomsHttp> on(this);
  // clang-format off
  return {
      {"/rooms/{topic}/merge", {on.post(&RoomsHttp::handleRoomMerge)}},
      {"/rooms/{topic}/wake", {on.post(&RoomsHttp::handleRoomWake)}},
      {"/rooms/{topic}/worktree", {on.post(&RoomsHttp::handleRoomWorktree), on.del(&RoomsHttp::handleRoomWorktree)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
