#include "desktop/src/shell/state_bag.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

namespace desktop::shell {

std::string typeName(const std::type_info& type) {
  int status = 0;
  char* d = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && d != nullptr ? d : type.name();
  std::free(d);
  return name;
}

void stateMissing(const std::type_info& type) {
  std::fprintf(stderr, "state() called before manage() for %s\n", typeName(type).c_str());
  std::abort();
}

void StateBag::drop() {
  std::unordered_map<std::type_index, std::shared_ptr<void>> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(values_);
  }
  gone.clear();
}

}  // namespace desktop::shell
