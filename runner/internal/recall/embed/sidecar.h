#pragma once

// The runner's side of the embedding program: one child process, driven over JSON lines on its
// standard input and output, one request in flight at a time.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/proc/process.h"
#include "runner/internal/recall/service.h"

namespace runner::recall::embed {

inline constexpr std::chrono::seconds kReplyLimit{30};
// The longest reply line taken; a longer one stops the child.
inline constexpr size_t kMaxReplyBytes = 64u << 20;

class Sidecar final : public recall::Embedder {
 public:
  // `replyLimit` bounds each wait: for the turn behind an earlier request, for the child to take
  // the request, and for its reply.
  Sidecar(std::string bin, std::string model, int dim, base::Duration replyLimit = kReplyLimit);
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;
  // Stops the child, so the runner leaves none behind when it ends.
  ~Sidecar() override;

  std::string Model() const override { return model_; }
  int Dim() const override { return dim_; }
  // False once the child reported an error, or when the program is missing; starts nothing.
  bool Ready() const override;
  base::Result<std::vector<Vector>> Embed(const base::Context& ctx, std::string_view kind,
                                          const std::vector<std::string>& texts) override;

  // Children started so far.
  int starts() const;
  // The running child's process id, or -1.
  pid_t pid() const;

 private:
  // Bytes of the child's output as its reader thread hands them over.
  struct Output {
    std::mutex mu;
    std::condition_variable cv;
    std::string bytes;
    bool closed = false;
    bool overflow = false;  // a reply passed kMaxReplyBytes
  };

  base::Status takeTurn(const base::Context& ctx);
  void giveTurn();
  base::Status ensure();
  base::Result<std::string> readLine(const base::Context& ctx);
  void stop();
  std::string brokenText() const;

  const std::string bin_;
  const std::string model_;
  const int dim_;
  const base::Duration replyLimit_;

  mutable std::mutex mu_;  // guards the state below, never held while waiting on the child
  std::condition_variable turnCv_;
  bool busy_ = false;  // an exchange is under way: one request in flight at a time
  // Replaced only by the exchange that holds the turn.
  std::unique_ptr<base::proc::Process> child_;
  std::shared_ptr<Output> out_;
  std::jthread waiter_;  // reaps the child and marks its output closed
  int starts_ = 0;

  // Apart from mu_, so Ready never waits behind an exchange.
  mutable std::mutex brokenMu_;
  std::string broken_;
};

}  // namespace runner::recall::embed
