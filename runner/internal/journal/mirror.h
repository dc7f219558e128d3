#pragma once

// Copies each appended journal event, as one short line, into the hosted control service's
// shared memory, so the user's other devices see what happened here. One-way and best effort:
// the file stays the record and no failure of the mirror reaches the writer.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/queue.h"
#include "runner/internal/journal/event.h"
#include "runner/internal/journal/store.h"

namespace runner::journal {

// Where the mirror's failures go, one line each.
using MirrorLogger = std::function<void(std::string_view line)>;

class Mirror {
 public:
  // Events already queued when Close is called get this long to reach the service.
  static constexpr std::chrono::seconds kDrain{5};

  ~Mirror();
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  // Queues the event without waiting; a full or closed queue drops it.
  void Send(const Event& e);
  // Ends the queue; what is queued is still sent, for up to kDrain. Later calls do nothing.
  void Close();

  const std::string& base() const { return base_; }
  const std::string& authorID() const { return authorID_; }

 private:
  friend std::shared_ptr<Mirror> NewMirror(std::string_view base, std::string token,
                                           std::string_view node, MirrorLogger logger,
                                           std::shared_ptr<base::http::Client> client);
  Mirror() = default;

  void pump(const std::string& node);
  base::Result<std::string> session(const std::string& title);
  base::Result<std::string> ensureTopic(const std::string& title);
  base::Result<std::string> createTopic(const std::string& groupID, const std::string& title);
  base::Status note(const std::string& sessionID, const std::string& text);
  base::Status do_(std::string_view method, const std::string& path, const base::json::Value* body,
                   base::json::Value* answer);
  base::Status get(const std::string& path, base::json::Value& answer) {
    return do_("GET", path, nullptr, &answer);
  }
  base::Status post(const std::string& path, const base::json::Value& body,
                    base::json::Value* answer) {
    return do_("POST", path, &body, answer);
  }
  void log(std::string_view line) const { logger_(line); }

  std::string base_;
  std::string token_;
  std::shared_ptr<base::http::Client> client_;
  MirrorLogger logger_;
  std::string authorID_;
  std::unique_ptr<base::BoundedQueue<Event>> queue_;
  std::once_flag once_;

  std::mutex mu_;
  std::string sessionID_;
  std::optional<std::chrono::steady_clock::time_point> drainUntil_;
  bool done_ = false;
  std::condition_variable doneCv_;

  // Cancelled when the drain runs out, which also ends a request in flight.
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread thread_;
};

// None when the token or the base address is blank; otherwise a mirror whose pump is running.
// A blank node name becomes the host name. Without a logger lines go to standard error; without a
// client one with a 10-second time-out is made.
std::shared_ptr<Mirror> NewMirror(std::string_view base, std::string token, std::string_view node,
                                  MirrorLogger logger = {},
                                  std::shared_ptr<base::http::Client> client = {});

// The text of an event's note: "label · source · project: title".
std::string line(const Event& e);

// The store and its mirror as the one journal the server holds; the mirror may be absent.
class Mirrored : public Journal {
 public:
  Mirrored(std::shared_ptr<Store> store, std::shared_ptr<Mirror> mirror)
      : store_(std::move(store)), mirror_(std::move(mirror)) {}

  // The store's append, then the mirror's Send; the mirror never makes it fail.
  base::Status Append(const Event& e) override;
  base::Result<std::vector<Event>> Fold(const Query& q) override { return store_->Fold(q); }
  base::Result<std::vector<Event>> List(const Query& q) override { return store_->List(q); }

  const std::shared_ptr<Store>& store() const { return store_; }

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<Mirror> mirror_;
};

}  // namespace runner::journal
