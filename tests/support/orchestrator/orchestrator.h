#pragma once

// A loopback stand-in for the orchestrator's task queue, for tests: GET /tasks/next hands out the
// queued answers in order (204 when none is left), POST /tasks/{id}/result records what was
// posted. Every request must carry exactly the credential and organisation it was made with
// ("Authorization: Bearer <token>", "X-FH-Org-Id"), and neither header when that is empty;
// others get 401 or 403. Unknown paths get 404 and methods 405; all of them are counted as
// refused, so a test can assert that nothing went astray.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"

namespace testsupport {

struct OrchestratorOptions {
  std::string token;
  std::string org;
};

// Every request as it arrived.
struct OrchestratorRequest {
  std::string method;
  std::string target;  // raw, still escaped
  std::string authorization;
  std::string org;
  int status = 0;  // what it was answered
};

struct PostedResult {
  std::string id;       // the task id, decoded from its one path segment
  std::string rawPath;  // as sent
  std::string contentType;
  std::string body;
  base::json::Value result;  // the parsed body; null when it was not JSON
};

class Orchestrator {
 public:
  // Listens on 127.0.0.1 at a free port; throws when it cannot.
  explicit Orchestrator(OrchestratorOptions options = {});
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;

  // The next polls are answered 200 with this task's JSON.
  void addTask(const base::json::Value& task);
  // The next poll is answered exactly so.
  void addAnswer(int status, std::string body);
  // What result posts are answered (200 with "{}" at first).
  void setResultAnswer(int status, std::string body = "{}");
  // While on, a poll that finds no answer waits (until released or its client leaves) instead of
  // answering 204.
  void holdPolls(bool hold);

  // Polls that passed the checks, and the ones waiting now.
  size_t polls() const;
  size_t heldPolls() const;
  std::vector<PostedResult> results() const;
  std::vector<OrchestratorRequest> requests() const;
  size_t refused() const;

  // Bounded waits; true when the count was reached.
  bool waitForPolls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool waitForHeldPoll(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool waitForResults(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Answer {
    int status;
    std::string body;
  };
  struct Server;

  void serve(base::http::ResponseWriter& w, base::http::Request& r);
  void answer(base::http::ResponseWriter& w, OrchestratorRequest& rec, int status,
              std::string_view body);

  OrchestratorOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Answer> answers_;
  Answer resultAnswer_{200, "{}"};
  bool hold_ = false;
  size_t polls_ = 0;
  size_t held_ = 0;
  size_t refused_ = 0;
  std::vector<PostedResult> results_;
  std::vector<OrchestratorRequest> requests_;
  std::unique_ptr<Server> server_;
};

}  // namespace testsupport
