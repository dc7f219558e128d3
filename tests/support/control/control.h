#pragma once

// A loopback stand-in for the hosted control service, for tests.
//
// Node endpoint: nodes connect by WebSocket to <base>/api/nodes/connect, pair with a one-time
// code ("paired") or present their credentials ("connected"), and are then sent requests and
// sockets, all in the relay's JSON envelopes. Every handshake and every message from a node is
// recorded.
//
// Hosted endpoints, all below <base>:
//   POST /api/llm/stream             the model facade: answers the scripted replies in order
//                                    (scriptLlm, LlmStream), 500 "unscripted" when none is left
//   POST /api/llm/complete           the completion endpoint: answers the scripted answers in
//                                    order (scriptComplete), 500 "unscripted" when none is left
//   POST /api/rooms/{room}/post      200 {"ok":true}; 409 "claimed" while claimRoom holds
//   GET  /api/rooms/{room}/proposals {"proposals": what setProposals gave, else []}
//   GET  /api/notes/recent           {"notes": what setRecentNotes gave, else []}
//   GET  /api/ctx/tree               {"contexts": the shared memory's tree (setCtxTree)}
//   POST /api/ctx/contexts, /api/ctx/groups, /api/ctx/topics
//                                    add a context, group or topic to the tree and answer
//                                    {"context"|"group"|"topic": {"id"}}; ids "ctx-N", "grp-N",
//                                    "top-N"
//   POST /api/ctx/topics/{topic}/sessions   {"session":{"id":"ses-N"}}
//   POST /api/ctx/sessions/{session}/note   {"ok":true}; the note is kept (ctxNotes)
//   GET  /api/ctx/recall-source      {"items": what setRecallSource gave, else []}
// {room} is one escaped path segment; the helpers take the room name unescaped. answerNext and
// answerAlways put a fixed answer in front of any of these (or of any other path). Every
// request except the node endpoint's is recorded with its headers and body (calls), also those
// the stand-in does not know, which get 404.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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

// One HTTP request to the stand-in, as it arrived.
struct ControlCall {
  std::string method;
  std::string path;   // as sent, still escaped, without the query ("/api/rooms/a%2Fb/post")
  std::string query;  // the raw query, without "?"
  base::http::Headers headers;
  std::string body;

  // The body as JSON; null when it is not JSON.
  base::json::Value json() const;
};

// A fixed answer to one request.
struct ControlAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // Held back this long before the answer is written (for a client's time limit); cut short when
  // the caller goes away or the stand-in closes.
  std::chrono::milliseconds delay{0};
};

// One scripted answer of the model facade. The chunks are written one after another, each
// flushed, so a client sees them arrive separately; with `holdOpen` the answer then stays open
// until the client goes away or the stand-in closes (for cancellation).
struct LlmScript {
  int status = 200;
  std::string contentType = "text/event-stream";
  std::vector<std::string> chunks;
  bool holdOpen = false;
};

// Builds an answer stream in the event shape of the Anthropic Messages API: each call adds the
// event(s) as "event: <type>" and "data: <json>" lines and a blank line, one chunk per event.
class LlmStream {
 public:
  // "message_start" with the model and the input token count.
  LlmStream& start(std::string_view model = "test-model", int inputTokens = 0);
  // A text block at `index`: "content_block_start", one "text_delta" per fragment,
  // "content_block_stop".
  LlmStream& text(int index, const std::vector<std::string>& fragments);
  // A tool-use block at `index`: "content_block_start" (tool_use with id and name), one
  // "input_json_delta" per fragment, "content_block_stop".
  LlmStream& toolUse(int index, std::string_view id, std::string_view name,
                     const std::vector<std::string>& fragments);
  // "message_delta" with the stop reason and output tokens, then "message_stop".
  LlmStream& stop(std::string_view reason = "end_turn", int outputTokens = 0);
  // An "error" event; an empty message leaves `message` out.
  LlmStream& error(std::string_view message);
  // One event of the given data, as it is.
  LlmStream& event(const base::json::Value& data);
  // Bytes as they are, as a chunk of their own ("data: [DONE]\n\n", comments, broken lines).
  LlmStream& raw(std::string text);

  const std::vector<std::string>& chunks() const { return chunks_; }
  // The whole stream as one text.
  std::string body() const;
  // A 200 script of these chunks.
  LlmScript script(bool holdOpen = false) const;

 private:
  std::vector<std::string> chunks_;
};

// One Server-Sent Event: "event: <type of data>\n" (when data has a string "type"),
// "data: <compact json>\n", "\n".
std::string sseEvent(const base::json::Value& data);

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

  // ---- hosted endpoints ----

  // Queues the next answer of POST /api/llm/stream.
  void scriptLlm(LlmScript script);
  // A shorthand: the next model call is answered with `status` and `body`.
  void scriptLlmError(int status, std::string body, std::string contentType = "application/json");
  // Scripted model answers not used yet.
  size_t llmScriptsLeft() const;

  // Queues the next answer of POST /api/llm/complete.
  void scriptComplete(ControlAnswer answer);
  // A shorthand: the next completion answers 200 with `text` as its one text part.
  void scriptCompletion(std::string_view text);
  size_t completionsLeft() const;

  // Posts into `room` (the name unescaped) are answered 409 {"error":"claimed", "holder",
  // "paths", "expiresAt"} until releaseRoom.
  void claimRoom(std::string room, std::string holder, std::vector<std::string> paths,
                 int64_t expiresAtMs);
  void releaseRoom(const std::string& room);
  // What GET /api/rooms/{room}/proposals answers as `proposals` (a JSON array).
  void setProposals(std::string room, base::json::Value proposals);
  // The decoded bodies of the posts into `room` that were answered 200, in order.
  std::vector<base::json::Value> roomPosts(const std::string& room) const;

  // What GET /api/notes/recent answers as `notes` (a JSON array); the query is not looked at.
  void setRecentNotes(base::json::Value notes);

  // The tree GET /api/ctx/tree answers as `contexts`: a list of {id, name, groups: [{id, name,
  // topics: [{id, title}]}]}; the creating posts add to it.
  void setCtxTree(base::json::Value contexts);
  base::json::Value ctxTree() const;
  // The notes posted so far, in order: the session's id as sent (unescaped) and the body.
  struct CtxNote {
    std::string session;
    base::json::Value body;
  };
  std::vector<CtxNote> ctxNotes() const;
  // What GET /api/ctx/recall-source answers as `items` (a JSON array).
  void setRecallSource(base::json::Value items);
  bool waitForCtxNotes(size_t n, std::chrono::milliseconds limit = 20s) const;

  // What POST /api/diagnostic (no token) answers as `code`; any JSON value, a text by default.
  // Other answers (not JSON, an error status) are scripted with answerNext or answerAlways.
  void setDiagnosticCode(base::json::Value code);

  // The next request of `method` to `path` (as sent, without the query, base path included) is
  // answered so, before anything else; several queue up in order.
  void answerNext(std::string method, std::string path, ControlAnswer answer);
  // Every such request is answered so until clearAnswers (after the queued ones are used up).
  void answerAlways(std::string method, std::string path, ControlAnswer answer);
  void clearAnswers();

  // When set, every hosted endpoint answers 401 {"error":"unauthorized"} to a request whose
  // "Authorization" is not "Bearer " + token; empty turns the check off.
  void requireToken(std::string token);

  // Every request but the node endpoint's, in arrival order.
  std::vector<ControlCall> calls() const;
  // Those whose path (as sent) is `path`.
  std::vector<ControlCall> callsTo(std::string_view path) const;
  bool waitForCalls(size_t n, std::chrono::milliseconds limit = 20s) const;

 private:
  friend class ControlSocket;
  struct Server;

  void serve(base::http::ResponseWriter& w, base::http::Request& r);
  void serveNode(base::http::ResponseWriter& w, base::http::Request& r);
  void serveHosted(base::http::ResponseWriter& w, base::http::Request& r);
  void serveLlm(base::http::ResponseWriter& w, base::http::Request& r);
  // The answer of an /api/ctx/ request; none when the path is not one of them.
  std::optional<ControlAnswer> serveCtx(const ControlCall& call, std::string_view path);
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

  struct Claim {
    std::string holder;
    std::vector<std::string> paths;
    int64_t expiresAt = 0;
  };
  std::deque<LlmScript> llm_;
  std::deque<ControlAnswer> completions_;
  std::map<std::string, Claim> claims_;
  std::map<std::string, base::json::Value> proposals_;
  std::map<std::string, std::vector<base::json::Value>> posts_;
  base::json::Value notes_ = base::json::Value::array();
  base::json::Value diagnosticCode_ = "VX-0001";
  base::json::Value ctxTree_ = base::json::Value::array();
  base::json::Value recallItems_ = base::json::Value::array();
  std::vector<CtxNote> ctxNotes_;
  size_t ctxIds_ = 0;
  std::deque<std::tuple<std::string, std::string, ControlAnswer>> nextAnswers_;
  std::vector<std::tuple<std::string, std::string, ControlAnswer>> alwaysAnswers_;
  std::string requiredToken_;
  std::vector<ControlCall> calls_;

  std::unique_ptr<Server> server_;
};

}  // namespace testsupport
