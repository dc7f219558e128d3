#pragma once

// The parts of the relay that its own files share and its tests reach; not for other packages.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/queue.h"
#include "base/task_set.h"
#include "runner/internal/relay/relay.h"

namespace runner::relay {

// Bodies and socket messages, either way, after decoding or before encoding.
inline constexpr size_t kMaxBody = 8u << 20;
// Largest message taken from the service; a larger one ends the connection.
inline constexpr size_t kControlReadLimit = (8u << 20) + (64u << 10);
inline constexpr size_t kHandshakeBodyLimit = 4096;
inline constexpr size_t kProvidersBodyLimit = 65536;
inline constexpr size_t kSocketQueue = 512;
inline constexpr std::chrono::seconds kLocalRequestLimit{125};
inline constexpr std::chrono::seconds kProvidersLimit{5};

// ---- text helpers ----

// Without one trailing "/".
std::string trimOneSlash(std::string_view s);

// ---- the message envelope ----

// One relay message, either way. Every member but Type is left out of the JSON when empty.
struct envelope {
  std::string Type;
  std::string ID;
  std::string HubID;
  std::string DeviceID;
  std::string DeviceToken;
  std::string Method;
  std::string Path;
  int64_t Status = 0;
  std::map<std::string, std::string> Headers;  // lower-case names
  std::string Body;                            // standard base64
  std::string Name;
  std::string OS;
  std::string Arch;
  base::json::Value Providers;  // null: left out
  bool Binary = false;
  base::json::Value Net;  // null: left out
};

// Compact JSON, members in the envelope's order, header names sorted.
std::string encodeEnvelope(const envelope& e);
// Members an envelope does not have are ignored; a member of the wrong type is an error.
base::Result<envelope> decodeEnvelope(std::string_view text);

using base::base64Encode;
// Bodies as the service has always been read: padding required, no stray characters, but line
// ends skipped, as MIME writers add them, and the unused bits of the last character not checked.
inline base::Result<std::string> base64Decode(std::string_view text) {
  return base::base64Decode(text, {.skipLineEnds = true, .allowTrailingBits = true});
}

// The build's operating system and processor in the service's words ("linux", "amd64").
std::string_view buildOS();
std::string_view buildArch();

// Object members sorted by name at every level, so equal values encode to equal bytes.
base::json::Value canonicalJSON(const base::json::Value& v);

// ---- addresses and the node file ----

// The WebSocket address of the control service: "<ws|wss>://host[:port]<path>/api/nodes/connect".
base::Result<std::string> relayURL(std::string_view controlURL);

// The node file as it is; callers check valid(). An unreadable or malformed file is an error.
base::Result<Credentials> loadCredentials(const std::string& path);
// Through a temporary file and a rename, mode 0600, its folder made with 0700.
base::Status saveCredentials(const std::string& path, const Credentials& creds);
// The node file's bytes: the four members pretty-printed with two spaces and a closing line feed.
std::string encodeCredentials(const Credentials& creds);

// A local API path from the service, parsed, percent-decoded and cleaned: the form on which the
// checks are made and the one forwarded.
struct LocalTarget {
  std::string path;      // decoded and clean ("/journal")
  std::string rawQuery;  // as sent, without "?"
  bool hasQuery = false;
};
// Refuses control bytes, a scheme or host, a path without a leading "/", and bad escapes.
base::Result<LocalTarget> parseLocalTarget(std::string_view target);

// ---- forwarding ----

// Answers one "request" envelope by replaying it against the local API; never fails.
envelope forward(const base::Context& ctx, const Config& cfg, const envelope& req);

// Sets each of `names` (canonical spelling) on `out` from the lower-case key of `from`, trimmed,
// when not blank. A value that cannot travel in a header (CR, LF, NUL) is an error.
base::Status copyHeader(base::http::Headers& out, const std::map<std::string, std::string>& from,
                        std::initializer_list<std::string_view> names);
std::map<std::string, std::string> pickResponseHeaders(const base::http::Headers& h);

// The WebSocket URL for a socket the service opens: only the local API's socket surfaces ("/ws",
// and paths ending in "/term", "/lsp" or "/stream"), with the token as the `token` parameter.
base::Result<std::string> localSocketURL(std::string_view localURL, std::string_view path,
                                         std::string_view token);

// ---- sessions ----

struct socketFrame {
  bool binary = false;
  std::string data;
};

// One socket the service opened through the relay.
class relaySocket {
 public:
  explicit relaySocket(const base::Context& session);

  // Fires the closed signal; safe any number of times from any thread.
  void close();
  bool isClosed() const { return closed_.done(); }
  const base::Context& closed() const { return closed_; }

  base::BoundedQueue<socketFrame> frames{kSocketQueue};

 private:
  base::Context closed_;
  base::CancelFunc fire_;
  std::once_flag once_;
};

// Decides when a hello is sent again for the providers.
struct providerAnnouncer {
  std::string last;
  base::Clock::time_point lastSent;
  base::Duration resend;

  bool shouldSend(const std::string& payload, base::Clock::time_point now);
};

// One live connection to the service.
class relaySession : public std::enable_shared_from_this<relaySession> {
 public:
  relaySession(const base::Context& parent, Config cfg,
               std::shared_ptr<base::http::WebSocket> control);
  ~relaySession();

  // One envelope as one text message, under the write lock.
  base::Status send(const envelope& e);

  void registerSocket(const std::string& id, const std::string& path);
  void runSocket(const std::string& id, const std::string& path,
                 const std::shared_ptr<relaySocket>& sock);
  void writeSocket(const envelope& e);
  void closeSocket(const std::string& id);
  void dropSocket(const std::string& id, const std::shared_ptr<relaySocket>& sock);
  void closeSockets();
  size_t openSockets();

  void startForward(envelope req);
  base::Status announceProviders(std::string firstPayload);

  // Cancels the session's work, closes its sockets and the connection, and joins its tasks.
  void end();

  // A task of the session; a thread that cannot be started is an error.
  base::Status spawn(std::function<void()> fn);

  const base::Context& ctx() const { return ctx_; }
  const Config& cfg() const { return cfg_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  Config cfg_;
  std::shared_ptr<base::http::WebSocket> control_;
  std::mutex writeMu_;
  std::mutex socketsMu_;
  std::map<std::string, std::shared_ptr<relaySocket>> sockets_;
  // Background work of the session, joined when it ends.
  base::TaskSet tasks_;
};

// The hello as the node sends it.
envelope helloEnvelope(const Config& cfg, const base::json::Value& providers);
// The local runner's agent providers, or an empty object when they cannot be had.
base::json::Value providerCapabilities(const base::Context& ctx, const Config& cfg);

// One connection attempt: returns the credentials in hand at its end with the error that ended
// it.
std::pair<Credentials, base::Error> connectOnce(const base::Context& ctx, const Config& cfg,
                                                Credentials creds);

// "1s", "30s" for whole seconds; shorter units otherwise.
std::string delayText(base::Duration d);

// Fills the defaults of Run's first step (without the state path).
void fillDefaults(Config& cfg);
// The client used when a Config names none.
std::shared_ptr<const base::http::Client> defaultLocalClient();

}  // namespace runner::relay
