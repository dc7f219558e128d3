#include "runner/internal/recall/embed/sidecar.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/duration.h"
#include "base/json.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::recall::embed {
namespace {

bool isProgramFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void toStderr(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

struct Reply {
  int64_t dim = 0;
  std::vector<Vector> vectors;
  std::string error;
};

base::Result<Reply> decodeReply(std::string_view line) {
  auto v = base::json::parse(line);
  if (!v) return base::fail(v.error());
  if (!v->is_object()) return base::fail(base::Error(base::json::kInvalid, "reply is no object"));
  base::json::Reader r(*v);
  Reply out;
  out.dim = r.i64("dim");
  out.vectors = r.get<std::vector<Vector>>("vectors");
  out.error = r.str("error");
  if (const base::Error* e = r.error()) return base::fail(*e);
  return out;
}

}  // namespace

Sidecar::Sidecar(std::string bin, std::string model, int dim, base::Duration replyLimit)
    : bin_(std::move(bin)), model_(std::move(model)), dim_(dim), replyLimit_(replyLimit) {}

Sidecar::~Sidecar() { stop(); }

std::string Sidecar::brokenText() const {
  std::lock_guard lk(brokenMu_);
  return broken_;
}

bool Sidecar::Ready() const {
  if (!brokenText().empty()) return false;
  return isProgramFile(bin_);
}

int Sidecar::starts() const {
  std::lock_guard lk(mu_);
  return starts_;
}

pid_t Sidecar::pid() const {
  std::lock_guard lk(mu_);
  return child_ ? child_->pid() : -1;
}

base::Status Sidecar::takeTurn(const base::Context& ctx) {
  auto wake = ctx.onCancel([this] {
    { std::lock_guard lk(mu_); }
    turnCv_.notify_all();
  });
  std::unique_lock lk(mu_);
  bool ours = turnCv_.wait_until(lk, base::Clock::now() + replyLimit_,
                                 [&] { return !busy_ || ctx.done(); });
  if (ctx.done()) return base::fail(ctx.err());
  if (!ours) {
    return base::fail(base::errorf(base::kTimeout, "embed sidecar is busy: waited {} for its turn",
                                   base::formatDuration(replyLimit_)));
  }
  busy_ = true;
  return {};
}

void Sidecar::giveTurn() {
  {
    std::lock_guard lk(mu_);
    busy_ = false;
  }
  turnCv_.notify_one();
}

base::Status Sidecar::ensure() {
  std::lock_guard lk(mu_);
  if (child_) return {};
  if (std::string b = brokenText(); !b.empty()) return base::fail(base::Error(b));
  if (!isProgramFile(bin_)) return base::fail(base::errorf("embed sidecar not found at {}", bin_));
  auto out = std::make_shared<Output>();
  base::proc::Command cmd;
  cmd.argv = {bin_};
  cmd.env = runnerenv::Environ();
  cmd.stdinMode = base::proc::Stdin::kPipe;
  cmd.stdinTimeout = replyLimit_;
  cmd.stdoutMode = base::proc::Output::kChunks;
  cmd.onStdout = [out](std::string_view data) {
    {
      std::lock_guard lk(out->mu);
      if (out->bytes.size() + data.size() > kMaxReplyBytes) {
        out->overflow = true;
      } else {
        out->bytes.append(data);
      }
    }
    out->cv.notify_all();
  };
  cmd.stderrMode = base::proc::Output::kChunks;
  cmd.onStderr = toStderr;
  auto child = base::proc::Process::start(base::Context::background(), std::move(cmd));
  if (!child) return base::fail(base::wrapf(child.error(), "start embed sidecar: {}"));
  child_ = std::move(*child);
  out_ = out;
  base::proc::Process* p = child_.get();
  waiter_ = std::jthread([p, out] {
    p->wait();
    {
      std::lock_guard lk(out->mu);
      out->closed = true;
    }
    out->cv.notify_all();
  });
  ++starts_;
  return {};
}

base::Result<std::string> Sidecar::readLine(const base::Context& ctx) {
  std::shared_ptr<Output> out;
  {
    std::lock_guard lk(mu_);
    out = out_;
  }
  auto wake = ctx.onCancel([out] {
    std::lock_guard lk(out->mu);
    out->cv.notify_all();
  });
  const auto deadline = base::Clock::now() + replyLimit_;
  std::unique_lock lk(out->mu);
  while (true) {
    if (size_t nl = out->bytes.find('\n'); nl != std::string::npos) {
      std::string line = out->bytes.substr(0, nl + 1);
      out->bytes.erase(0, nl + 1);
      return line;
    }
    if (out->overflow) {
      return base::fail(base::errorf("embed sidecar reply exceeds {} MiB", kMaxReplyBytes >> 20));
    }
    if (out->closed) {
      // A last reply without its newline still counts.
      if (!out->bytes.empty()) return std::exchange(out->bytes, {});
      return base::fail(base::wrapf(base::Error(base::kEOF), "embed sidecar closed: {}"));
    }
    if (ctx.done()) return base::fail(ctx.err());
    if (base::Clock::now() >= deadline) {
      return base::fail(base::errorf(base::kTimeout, "embed sidecar timed out after {}",
                                     base::formatDuration(replyLimit_)));
    }
    out->cv.wait_until(lk, deadline);
  }
}

void Sidecar::stop() {
  std::unique_ptr<base::proc::Process> child;
  std::jthread waiter;
  {
    std::lock_guard lk(mu_);
    child = std::move(child_);
    waiter = std::move(waiter_);
    out_.reset();
  }
  if (!child) return;
  child->closeStdin();
  (void)child->kill();
  child->wait();
  waiter = {};
}

base::Result<std::vector<Vector>> Sidecar::Embed(const base::Context& ctx, std::string_view kind,
                                                 const std::vector<std::string>& texts) {
  if (texts.empty()) return std::vector<Vector>{};
  if (auto st = takeTurn(ctx); !st) return base::fail(st.error());
  struct Turn {
    Sidecar* s;
    ~Turn() { s->giveTurn(); }
  } turn{this};
  if (auto st = ensure(); !st) return base::fail(st.error());
  base::proc::Process* child = nullptr;
  {
    std::lock_guard lk(mu_);
    child = child_.get();
  }

  base::json::Value req = base::json::Value::object();
  req["kind"] = std::string(kind);
  req["texts"] = texts;
  if (auto st = child->writeStdin(base::json::encodeLine(req)); !st) {
    stop();
    return base::fail(base::wrapf(st.error(), "embed sidecar is gone: {}"));
  }
  auto line = readLine(ctx);
  if (!line) {
    stop();
    return base::fail(line.error());
  }
  auto reply = decodeReply(*line);
  if (!reply) {
    stop();
    return base::fail(base::wrapf(reply.error(), "embed sidecar spoke gibberish: {}"));
  }
  if (!reply->error.empty()) {
    {
      std::lock_guard b(brokenMu_);
      broken_ = reply->error;
    }
    stop();
    return base::fail(base::Error(reply->error));
  }
  if (reply->vectors.size() != texts.size()) {
    return base::fail(base::errorf("embed sidecar returned {} vectors for {} texts",
                                   reply->vectors.size(), texts.size()));
  }
  if (reply->dim != dim_) {
    return base::fail(base::errorf("embed sidecar returned dim {}, expected {}", reply->dim, dim_));
  }
  return std::move(reply->vectors);
}

}  // namespace runner::recall::embed
