// The main of every test binary: a run in which a test lacked its tool ends with the skip status,
// unless something failed.

#include <gmock/gmock.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string_view>

#include "tests/support/skip.h"

namespace testsupport {
namespace {

std::mutex missingMu;
std::set<std::string, std::less<>>& missing() {
  static std::set<std::string, std::less<>> m;
  return m;
}

}  // namespace

std::optional<std::string> findTool(std::string_view name) {
  const char* path = ::getenv("PATH");
  if (path == nullptr || name.empty() || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view dirs = path;
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

bool inCi() {
  const char* ci = ::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

void noteMissingTool(std::string_view what) {
  std::lock_guard lock(missingMu);
  missing().emplace(what);
}

}  // namespace testsupport

int main(int argc, char** argv) {
  // Started as git's askpass program, by a test that left the runner's own program unset, a test
  // binary would run every test again under git and hang it: it refuses at once instead.
  if (const char* askpass = ::getenv("VEMORA_ASKPASS");
      askpass != nullptr && std::string_view(askpass) == "1") {
    std::fprintf(stderr, "a test binary is not git's askpass program\n");
    return 1;
  }
  testing::InitGoogleMock(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::lock_guard lock(testsupport::missingMu);
  if (status != 0 || testsupport::missing().empty()) return status;
  for (const auto& what : testsupport::missing())
    std::printf("skipped: %s is not installed\n", what.c_str());
  return 77;
}
