#pragma once

// A loopback stand-in for the hosted control service's node endpoint, for tests: nodes connect
// by WebSocket to <base>/api/nodes/connect, pair with a one-time code ("paired") or present
// their credentials ("connected"), and are then sent requests and sockets, all in the relay's
// JSON envelopes. Every handshake and every message from a node is recorded.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http/http.h"
#include "base/http/websocket.h"
#include "base/json.h"

namespace testsupport {

using namespace std::chrono_literals;

struct NodeIdentity {
  std::string hubId;
  std::string deviceId;
  std::string deviceToken;
};

// One connection attempt as it arrived.
struct ControlHandshake {
  std::string pairCode;       // X-FH-Node-Pair
  std::string hubId;          // X-FH-Node-Hub
  std::string deviceId;       // X-FH-Node-Id
  std::string authorization;  // Authorization
  bool hasOrigin = false;
  int status = 0;  // 101 when taken up, else what it was answered
};

// A node's answer to one request, its body decoded.
struct ControlResponse {
  int status = 0;
  std::map<std::string, std::string> headers;
  bool hasBody = false;  // the envelope had a body member
  std::string body;
  base::json::Value raw;
};

struct ControlFrame {
  bool binary = false;
  std::string data;
};

class ControlService;

// One socket opened towards a node's local API.
class ControlSocket {
 public:
  const std::string& id() const { return id_; }
  // A "socket_data" message with the data in base64.
  bool send(std::string_view data, bool binary = false);
  // Asks the node to close the socket.
  bool close();
  // The next data message from the node.
  std::optional<ControlFrame> next(std::chrono::milliseconds limit = 10s);
  // Until the node has sent "socket_close" for this id.
  bool waitClosed(std::chrono::milliseconds limit = 10s);

 private:
  friend class ControlService;
  ControlSocket(ControlService& svc, std::string id) : svc_(svc), id_(std::move(id)) {}
  ControlService& svc_;
  std::string id_;
};

class ControlService {
 public:
  // Listens on 127.0.0.1 at a free port, serving under `basePath` ("" or "/base"); throws when
  // it cannot.
  explicit ControlService(std::string basePath = "");
  ~ControlService();
  ControlService(const ControlService&) = delete;
  ControlService& operator=(const ControlService&) = delete;

  // "http://127.0.0.1:<port><basePath>".
  std::string url() const;
  int port() const;

  // A code that pairs once and issues `issued` (fields may be left empty to give an incomplete
  // answer). A complete identity is known from then on.
  void addPairCode(std::string code, NodeIdentity issued);
  // A device that connects with its credentials.
  void addDevice(NodeIdentity device);
  // The next handshake is answered with this status and body instead.
  void refuseNext(int status, std::string body);
  // Every handshake is answered so until cleared (status 0).
  void refuseAll(int status, std::string body = "");
  // The next accepted connection gets this text as its first message.
  void firstMessageNext(std::string text);

  std::vector<ControlHandshake> handshakes() const;
  bool waitForHandshakes(size_t n, std::chrono::milliseconds limit = 20s) const;
  // Connections taken up so far.
  size_t sessions() const;
  bool waitForSessions(size_t n, std::chrono::milliseconds limit = 20s) const;
  bool live() const;

  std::vector<base::json::Value> hellos() const;
  bool waitForHellos(size_t n, std::chrono::milliseconds limit = 20s) const;
  size_t sleeps() const;
  bool waitForSleeps(size_t n, std::chrono::milliseconds limit = 20s) const;
  // Every message of every node, in arrival order.
  std::vector<base::json::Value> received() const;
  // Close codes that nodes sent when they closed (1007 for an envelope they could not read).
  std::vector<int> closeCodes() const;
  bool waitForCloseCode(int code, std::chrono::milliseconds limit = 20s) const;

  // Sends a "request" through the live node and waits for its "response".
  std::optional<ControlResponse> request(std::string_view method, std::string_view path,
                                         const std::map<std::string, std::string>& headers = {},
                                         std::string_view body = {},
                                         std::chrono::milliseconds limit = 20s);
  // A fresh id for a hand-made envelope.
  std::string nextId(std::string_view prefix = "r");
  bool sendEnvelope(const base::json::Value& env);
  bool sendRaw(std::string_view text);
  std::optional<ControlResponse> waitResponse(const std::string& id,
                                              std::chrono::milliseconds limit = 20s);

  // Opens a socket through the live node ("socket_open"); an empty id picks a fresh one.
  std::shared_ptr<ControlSocket> openSocket(std::string_view path, std::string id = "");
  // "socket_close" messages the node sent for `id`.
  size_t socketCloses(const std::string& id) const;
  bool waitForSocketCloses(const std::string& id, size_t n,
                           std::chrono::milliseconds limit = 20s) const;

  // Ends the live connection at once, without a close handshake.
  void dropNode();

  // --- the diagnostics receiver, POST <base>/api/diagnostic
  struct DiagnosticUpload {
    std::string contentType;
    std::string authorization;
    std::string body;
  };
  // Every upload is answered with this status and body (the default: 404).
  void answerDiagnostic(int status, std::string body);
  std::vector<DiagnosticUpload> diagnostics() const;

 private:
  friend class ControlSocket;
  struct Server;

  void serve(base::http::ResponseWriter& w, base::http::Request& r);
  void onMessage(const std::string& text);
  template <typename Pred>
  bool waitFor(std::chrono::milliseconds limit, Pred pred) const;

  std::string basePath_;
  base::Context stop_;
  base::CancelFunc cancelStop_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, NodeIdentity> codes_;
  std::vector<NodeIdentity> devices_;
  std::deque<std::pair<int, std::string>> refusals_;
  std::optional<std::pair<int, std::string>> refuseAll_;
  std::deque<std::string> firstMessages_;
  std::vector<ControlHandshake> handshakes_;
  size_t sessions_ = 0;
  std::shared_ptr<base::http::WebSocket> live_;
  std::vector<std::shared_ptr<base::http::WebSocket>> open_;
  std::vector<base::json::Value> hellos_;
  size_t sleeps_ = 0;
  std::vector<base::json::Value> received_;
  std::vector<int> closeCodes_;
  std::map<std::string, ControlResponse> responses_;
  std::map<std::string, std::deque<ControlFrame>> frames_;
  std::map<std::string, size_t> socketCloses_;
  size_t ids_ = 0;
  std::pair<int, std::string> diagnosticAnswer_{404, "404 page not found\n"};
  std::vector<DiagnosticUpload> diagnostics_;
  std::unique_ptr<Server> server_;
};

// Standard base64, as the envelopes carry bodies.
std::string base64(std::string_view data);
std::string unbase64(std::string_view text);

}  // namespace testsupport
