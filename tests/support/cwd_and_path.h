#pragma once

// Sets the working folder and PATH for one test and puts both back afterwards.

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace testsupport {

class CwdAndPath {
 public:
  CwdAndPath(const std::string& dir, const char* path) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr || ::chdir(dir.c_str()) != 0) std::abort();
    cwd_ = buf;
    const char* old = std::getenv("PATH");
    if (old != nullptr) oldPath_ = old;
    ::setenv("PATH", path, 1);
  }
  CwdAndPath(const CwdAndPath&) = delete;
  CwdAndPath& operator=(const CwdAndPath&) = delete;
  ~CwdAndPath() {
    if (::chdir(cwd_.c_str()) != 0) std::abort();
    if (oldPath_) {
      ::setenv("PATH", oldPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::string cwd_;
  std::optional<std::string> oldPath_;
};

}  // namespace testsupport
