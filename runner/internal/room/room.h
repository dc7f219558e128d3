#pragma once

// The runner's client of the hosted rooms: it posts messages into a room and reads the room's
// proposals, with the owner's service token as a bearer credential. A room is a named topic on
// the control service; a proposal is a git branch with a summary, marked green or red, that the
// room may accept.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"

namespace runner::room {

// The operation of a client that was never configured; matched by identity.
inline const base::ErrorKind ErrNoRoom{"no room configured on this runner"};
// The service's refusal while another participant holds a claim on paths.
inline const base::ErrorKind ErrClaimed{"claimed"};

struct Proposal {
  std::string id;
  std::string participantId;
  std::string branch;
  std::string summary;
  std::vector<std::string> paths;
  bool green = false;
  std::vector<std::string> conflicts;
  std::string status;
};

// A claim refusal.
struct Claimed {
  std::string holder;
  std::vector<std::string> paths;
  int64_t expiresAt = 0;  // milliseconds since the Unix epoch

  // "<holder> holds <paths, joined with ", "> until <expiry in local time, RFC 3339>".
  std::string text() const;
  // The refusal as an error of kind ErrClaimed.
  base::Error error() const;
};

class Client {
 public:
  // A client that is not configured: every operation fails with ErrNoRoom.
  Client() = default;

  // Posts {authorId, kind, text} and, only when `ref` has entries, `ref`.
  base::Status Say(const base::Context& ctx, std::string_view room, std::string_view authorId,
                   std::string_view kind, std::string_view text,
                   const std::map<std::string, std::string>& ref) const;
  // The room's proposals; a missing `proposals` member gives none.
  base::Result<std::vector<Proposal>> Proposals(const base::Context& ctx,
                                                std::string_view room) const;

 private:
  friend std::shared_ptr<Client> New(std::string base, std::string token,
                                     std::shared_ptr<const base::http::Client> client);
  // One request; `body` empty for none. The answer body, cut at 1 MiB, on a status below 300.
  base::Result<std::string> exchange(const base::Context& ctx, const std::string& method,
                                     const std::string& path, const std::string& body) const;

  std::string base_;  // without trailing "/"
  std::string token_;
  std::shared_ptr<const base::http::Client> client_;
};

// A client of the rooms at `base` with the service token, or none when either is blank. Without
// an HTTP client of its own it makes one with a 20 s limit on each whole request.
std::shared_ptr<Client> New(std::string base, std::string token,
                            std::shared_ptr<const base::http::Client> client = nullptr);

}  // namespace runner::room
