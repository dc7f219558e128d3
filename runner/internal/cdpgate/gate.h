#pragma once

// A Chrome DevTools endpoint of its own on loopback for each terminal: a door that opens its
// browser on the first request and from then on carries the DevTools protocol to that browser
// over the driver's own channel, for clients that hold the door's secret.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/task_set.h"
#include "runner/internal/browserpool/pool.h"

namespace runner::cdpgate {

// Opens a DevTools connection to the browser (`target` empty) or to one of its targets.
using ConnectFunc = std::function<base::Result<std::unique_ptr<browserpool::DevTools>>(
    const std::string& target, browserpool::DevToolsSink sink)>;

// What an open gives a door: how to reach the browser's DevTools and how to end that browser
// again once the door closes.
struct Browser {
  ConnectFunc connect;
  std::function<void()> close;
};

// Opens a browser for the door filed under `key`, labelled `desk`.
using OpenFunc =
    std::function<base::Result<Browser>(const std::string& key, const std::string& desk)>;

struct door;

class Gate {
 public:
  explicit Gate(OpenFunc open);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  // Closes every door and waits for them to end.
  ~Gate();

  // The endpoint ("http://127.0.0.1:<port>/<secret>") of the door filed under `key`, made when
  // there is none; the desk of a later call for the same key is not used. Only requests beneath
  // the secret reach the browser.
  base::Result<std::string> Open(const std::string& key, const std::string& desk);
  // Files the door of `oldKey` under `newKey`; a door already filed there wins and the moved one
  // closes. Equal or empty keys change nothing.
  void Rekey(const std::string& oldKey, const std::string& newKey);
  // Closes the door of `key` and the browser it opened. A key without a door changes nothing.
  void Close(const std::string& key);

 private:
  // Stops the door's listener now; the wait for its connections and the browser's end run on
  // the gate's tasks.
  void retire(std::shared_ptr<door> d);

  const OpenFunc open_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<door>> doors_;
  base::TaskSet tasks_;
};

}  // namespace runner::cdpgate
