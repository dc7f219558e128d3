#pragma once

// A folder and a link to a folder elsewhere exchanged back and forth while clients run: the form
// of every test that checks a route stays beneath its root whatever the timing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs_beneath.h"

namespace testsupport {

// Exchanges `folder` and `link` (both existing) in one step for about `span`, while each client
// runs over and over; `rounds` counts the client runs. Runs once with openat2 and once with the
// descriptor walk that stands in where it is missing; `reset` sets the scene before each and
// `check` looks at what is left after each.
inline void whileSwapping(const std::string& folder, const std::string& link,
                          const std::function<void()>& reset,
                          const std::vector<std::function<void()>>& clients,
                          const std::function<void()>& check, int& rounds,
                          std::chrono::milliseconds span = std::chrono::milliseconds(1500)) {
  rounds = 0;
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    base::fs::detail::setForceWalk(walk);
    reset();
    std::atomic<bool> stop{false};
    std::atomic<int> runs{0};
    std::thread swapper([&] {
      auto end = std::chrono::steady_clock::now() + span;
      while (std::chrono::steady_clock::now() < end) {
        if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
          ADD_FAILURE() << "exchange: " << errno;
          break;
        }
      }
      stop = true;
    });
    std::vector<std::thread> threads;
    for (const auto& client : clients) {
      threads.emplace_back([&, client] {
        while (!stop) {
          client();
          ++runs;
        }
      });
    }
    swapper.join();
    for (auto& t : threads) t.join();
    // An even number of exchanges may not have happened: put the folder back in its place.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
    rounds += runs.load();
    check();
  }
  base::fs::detail::setForceWalk(false);
}

}  // namespace testsupport
