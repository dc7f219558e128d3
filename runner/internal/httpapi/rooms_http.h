#pragma once

// The hosted rooms' routes: a participant's worktree made or released, an accepted green
// proposal merged into the workspace with the room told either way, and a wake note in the work
// journal when something new happened in a room.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/journal/event.h"
#include "runner/internal/room/room.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::httpapi {

// Appends one event to the server's work journal.
using journalAppend = std::function<base::Status(const journal::Event&)>;

class RoomsHttp : public HttpFeature {
 public:
  // Without a room client the merge answers 503 "room_unconfigured" and nothing is posted;
  // without a journal a wake is answered and not recorded. An empty author id posts as "runner".
  RoomsHttp(std::shared_ptr<const workspace::Manager> m, std::shared_ptr<const room::Client> room,
            std::string author, gitops::GitAuth git, journalAppend journal = {})
      : m_(std::move(m)),
        room_(std::move(room)),
        author_(author.empty() ? "runner" : std::move(author)),
        git_(std::move(git)),
        journal_(std::move(journal)) {}

  std::vector<Route> routes() override;
  void handleRoomWorktree(W& w, R& r);
  void handleRoomMerge(W& w, R& r);
  void handleRoomWake(W& w, R& r);

  // Posts into the room as the runner; success without a room client.
  base::Status roomSay(const base::Context& ctx, std::string_view topic, std::string_view kind,
                       std::string_view text, const std::map<std::string, std::string>& ref) const;

 private:
  std::shared_ptr<const workspace::Manager> m_;
  std::shared_ptr<const room::Client> room_;
  std::string author_;
  gitops::GitAuth git_;
  journalAppend journal_;
};

}  // namespace runner::httpapi
