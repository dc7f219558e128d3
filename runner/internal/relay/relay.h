#pragma once

// The node's link to the hosted control service: one outbound WebSocket through which the
// service pairs this machine once and then reaches its local API (requests and sockets).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"

namespace runner::relay {

// The service refused the node's credentials or pairing code (401 or 403 on the handshake).
inline const base::ErrorKind errCredentialsRejected{"node credentials rejected"};

// The node's identity at the service, as kept in the node file.
struct Credentials {
  std::string ControlURL;
  std::string HubID;
  std::string DeviceID;
  std::string DeviceToken;  // never logged

  bool valid() const {
    return !ControlURL.empty() && !HubID.empty() && !DeviceID.empty() && !DeviceToken.empty();
  }
};

// This machine's hardware and broadcast address, reported in the hello; either may be empty.
struct Net {
  std::string mac;
  std::string bcast;
};

// The pauses of the link. The defaults are the product's; tests shorten them.
struct LinkTiming {
  // First delay, and the delay after every attempt that ends with complete credentials in hand.
  base::Duration retry = std::chrono::seconds(1);
  // After a rejected handshake.
  base::Duration rejected = std::chrono::seconds(30);
  // A delay below this doubles after each wait.
  base::Duration doublingLimit = std::chrono::seconds(30);
  base::Duration providerCheck = std::chrono::seconds(60);
  base::Duration providerResend = std::chrono::seconds(300);
  // Waits `d` or until the context ends; true when it ended. Empty: the context's own wait.
  std::function<bool(const base::Context&, base::Duration)> wait;
};

struct Config {
  std::string ControlURL;
  std::string PairCode;   // one-time; never logged
  std::string Name;       // empty: the host name
  std::string StatePath;  // empty: DefaultStatePath(Home)
  std::string Home;       // the home folder, for the default state path; empty: none
  std::string LocalURL;   // empty: http://127.0.0.1:7681
  std::string LocalToken;
  // The journal's routes answer 403 "journal_private" to the other devices; see JournalPrivate.
  bool JournalPrivate = true;
  // One line per call; empty: standard error.
  std::function<void(std::string_view)> Log;
  // For the calls to the local API; empty: a client with a 125 s limit that follows no redirect.
  std::shared_ptr<const base::http::Client> HTTPClient;
  // Empty: the hello reports an empty network identity.
  std::function<Net()> SelfNet;
  LinkTiming Timing;
};

// Keeps the link up, reconnecting after every loss, until the context ends (then no error).
// Returns an error only when the link cannot start: no state path, a bad control URL, or neither
// complete credentials nor a pairing code.
base::Status Run(const base::Context& ctx, Config cfg);

// The control URL to use: the trimmed flag value when not blank, else the one saved in the node
// file at `statePath` (or at the default path under `home` when empty) when that file holds
// complete credentials, else control::kDefaultControlURL.
std::string ResolveControlURL(std::string_view control, const std::string& statePath,
                              std::string_view home);

// node.json in the folder .vemora of `home`, given by the caller; an error when it is empty.
base::Result<std::string> DefaultStatePath(std::string_view home);

// "1", "on", "yes" or "true" in any case, white space around it trimmed.
bool Truthy(std::string_view value);
// Whether the journal stays on this machine, from the settings VEMORA_JOURNAL_PRIVATE and
// VEMORA_JOURNAL_SHARED: private unless shared is on and private is not.
bool JournalPrivate(std::string_view privateSetting, std::string_view sharedSetting);

// Tells the service over the live session that the machine goes to sleep; false when there is
// no session or the write failed. Safe from any thread.
bool AnnounceSleeping();

}  // namespace runner::relay
