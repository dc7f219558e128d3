#pragma once

// Sets TZ for one test and puts the previous value back.

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace testsupport {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace testsupport
