#pragma once

// The runner's pool of automated browser sessions: the records, who holds a session, the size
// limit and the bookkeeping around each operation. Every browser operation goes through a
// `Driver`; installing goes through an `Installer`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace runner::browserpool {

inline const base::ErrorKind ErrNotInstalled{"browsers are not installed"};
inline const base::ErrorKind ErrPoolFull{"browser pool is full"};
inline const base::ErrorKind ErrNoSession{"no such browser session"};
inline const base::ErrorKind ErrHumanHolds{
    "a person is driving this session, wait or ask before acting"};

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Session {
  std::string id;
  std::string owner;
  std::string purpose;
  std::string url;
  std::string step;
  std::string status;
  base::SysTime opened;
  base::SysTime touched;
  std::string holder;
  std::optional<Point> cursor;
  std::string cdp;

  base::json::Value toJSON() const;
};

struct OpenRequest {
  std::string owner{};
  std::string purpose{};
  int width = 0;
  int height = 0;
};

// What the pool hands the driver's Open.
struct Options {
  std::string Profile;
  int Width = 0;
  int Height = 0;
};

using ActKind = std::string;

struct Act {
  ActKind kind{};
  std::string by{};
  std::string url{};
  std::string selector{};
  std::string text{};
  std::string key{};
  double x = 0;
  double y = 0;
  int64_t ms = 0;

  base::json::Value toJSON() const;
  // Members match their keys exactly or else without regard to case; unknown ones are ignored.
  static base::Result<Act> fromJSON(const base::json::Value& v);
};

using ReadKind = std::string;

struct Shot {
  std::string Data;  // the image bytes
  std::string mime;
  int width = 0;
  int height = 0;
  base::SysTime takenAt;
};

struct Install {
  bool present = false;
  std::string path;
  std::string about;

  base::json::Value toJSON() const;
};

// The driver's answer to an act.
struct ActResult {
  std::string url;
  std::optional<Point> cursor;
};

// What a DevTools connection hands its user: each protocol message the browser sends on it, in
// order, and its end. Both run on the driver's reader and must not wait.
struct DevToolsSink {
  std::function<void(std::string message)> message;
  std::function<void()> ended;
};

// One DevTools connection to a session's browser, carried over the driver's own channel to it,
// so the browser listens on no port. Closed when destroyed.
class DevTools {
 public:
  virtual ~DevTools() = default;
  // One protocol message: a JSON object with "id" and "method", and "params" and "sessionId"
  // where needed.
  virtual base::Status send(std::string_view message) = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Result<ActResult> Act(const base::Context& ctx, const std::string& id,
                                      const browserpool::Act& act) = 0;
  // "http://127.0.0.1:<port>", or "" when no DevTools port is known.
  virtual std::string CDP(const std::string& id) = 0;
  virtual base::Status Close(const base::Context& ctx, const std::string& id) = 0;
  // A DevTools connection to the session's browser (`target` empty) or to one of its targets.
  virtual base::Result<std::unique_ptr<browserpool::DevTools>> DevTools(const std::string& id,
                                                                        const std::string& target,
                                                                        DevToolsSink sink) = 0;
  virtual base::Status Open(const base::Context& ctx, const std::string& id,
                            const Options& options) = 0;
  virtual base::Result<std::string> Read(const base::Context& ctx, const std::string& id,
                                         const ReadKind& kind) = 0;
  virtual bool Ready() = 0;
  virtual base::Result<browserpool::Shot> Shot(const base::Context& ctx, const std::string& id) = 0;
  // The last address the driver saw for the session's page, or "".
  virtual std::string URL(const std::string& id) = 0;
};

class Installer {
 public:
  virtual ~Installer() = default;
  // Fetches what is missing; blocks until it ends.
  virtual base::Status Install() = 0;
  virtual browserpool::Install Status() = 0;
};

// "goto https://x", "click 10,21", "failed: " is added by the caller.
std::string stepOf(const browserpool::Act& act);

class Pool {
 public:
  using ProfileFunc = std::function<std::string(const std::string& id)>;
  using Clock = std::function<base::SysTime()>;

  // A size below 1 becomes 10. Without a clock the system clock is used. A driver that is its own
  // Installer installs; for any other, the system installer has no places, so nothing installs.
  Pool(std::shared_ptr<Driver> driver, int size, ProfileFunc profile, Clock now = nullptr);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  base::Result<Session> Open(const base::Context& ctx, const OpenRequest& req);
  base::Result<Session> Hold(const std::string& id, const std::string& by);
  std::vector<Session> List();
  base::Result<Session> Get(const std::string& id);
  base::Result<Session> Act(const base::Context& ctx, const std::string& id,
                            const browserpool::Act& act);
  base::Result<std::string> Read(const base::Context& ctx, const std::string& id,
                                 const ReadKind& kind);
  base::Result<browserpool::Shot> Shot(const base::Context& ctx, const std::string& id);
  base::Status Close(const base::Context& ctx, const std::string& id);
  // The driver's DevTools connection to a stored session's browser or one of its targets.
  base::Result<std::unique_ptr<browserpool::DevTools>> DevTools(const std::string& id,
                                                                const std::string& target,
                                                                DevToolsSink sink);
  void CloseAll(const base::Context& ctx);
  browserpool::Install Install();
  base::Status InstallBrowsers();
  int Max() const { return max_; }
  bool Ready();

 private:
  void forget(const std::string& id);
  base::Result<Session> mark(const std::string& id, const std::string& status,
                             const std::string& step);
  // The sessions of `ids` with their pages' addresses as the driver last saw them; nothing for an
  // id that is gone.
  std::vector<std::optional<Session>> follow(const std::vector<std::string>& ids);
  Installer& installer();

  const std::shared_ptr<Driver> driver_;
  const int max_;
  const ProfileFunc profile_;
  const Clock now_;
  std::unique_ptr<Installer> system_;

  std::mutex mu_;
  int64_t seq_ = 0;
  std::map<std::string, Session> sessions_;
  std::vector<std::string> order_;
};

}  // namespace runner::browserpool
