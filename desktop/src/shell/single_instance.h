#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace desktop::shell {

// What a later start hands to the running instance.
struct InstanceMessage {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
};

// One instance per user: the first start holds a lock file and listens on a Unix socket in the
// runtime folder; a later start sends its arguments and working folder there and is done. Only
// peers of the same user are heard.
class SingleInstance {
 public:
  using Handler = std::function<void(InstanceMessage)>;

  struct Outcome {
    std::unique_ptr<SingleInstance> primary;  // set when this start is the first instance
    bool handedOff = false;                   // set when the running instance took `mine`
  };

  // `onMessage` runs on the listener's thread.
  static base::Result<Outcome> start(const std::filesystem::path& dir, std::string_view identifier,
                                     const InstanceMessage& mine, Handler onMessage);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socketPath() const { return socketPath_; }

  // The wire form of a message (one JSON line) and its reading; exposed for tests.
  static std::string encode(const InstanceMessage& m);
  static base::Result<InstanceMessage> decode(std::string_view line);

 private:
  SingleInstance() = default;
  void serve(std::stop_token st);
  void handle(int conn);

  std::filesystem::path socketPath_;
  base::UniqueFd lockFd_;
  base::UniqueFd listenFd_;
  base::UniqueFd wake_[2];
  Handler onMessage_;
  std::jthread thread_;
};

}  // namespace desktop::shell
