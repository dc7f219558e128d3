#pragma once

// Waiting for descriptors on the I/O threads that serve WebSocket connections, for work that
// should not hold a thread of its own while it waits, and that can hand its result straight to
// a connection without crossing threads.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace base::http {

// One owner's steps on the I/O threads, run one at a time: after arm() once a descriptor is
// readable, after read() with what the first descriptor had, after post() as soon as a thread is
// free, after later() once the time has passed. Steps must not wait. The watch holds the
// descriptors, registered with the I/O thread's reactor once for as long as it has them, and
// closes them on stop().
class Watch {
 public:
  struct Impl;
  // Takes the descriptors; on failure they are closed. With `near`, the steps run on that
  // watch's I/O thread, so that the two hand work to each other without waking another thread.
  static Result<std::shared_ptr<Watch>> open(std::vector<UniqueFd> fds,
                                             const std::shared_ptr<Watch>& near = nullptr);
  explicit Watch(std::shared_ptr<Impl> impl);
  // Stops.
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // `ready` runs once, when one of the descriptors is readable (soon when one already is). A
  // later arm() replaces an earlier one that has not run.
  void arm(std::function<void()> ready);
  // Reads the first descriptor once it has something: `done` gets up to `max` bytes (at most
  // 64 KiB), or kEOF once it has ended (a pseudo terminal whose other side has gone reports EIO:
  // the same end), or the error. When another descriptor turns readable first, `done` gets no
  // bytes: its owner's wake-up. A read that brings a little (an echo, a prompt) ends with it: a
  // pipe or terminal is then taken to be empty, and the next read waits for new bytes without
  // trying first. One that brings more goes on while more is there, up to `max`, so that a
  // program that prints fast costs a wake-up per batch. One read at a time; not mixed with arm().
  void read(size_t max, std::function<void(Result<std::string>)> done);
  void post(std::function<void()> step);
  // `step` runs after `d`, unless a later call of later() replaced it or stop() came first.
  void later(Duration d, std::function<void()> step);
  // No more waits; the descriptors are closed. Steps already posted still run.
  void stop();
  // For this folder's connections, that may share its I/O thread.
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::http
