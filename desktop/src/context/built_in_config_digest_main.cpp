// Prints the built-in configuration's digest, from a build with other compile options than the
// test that runs it.

#include <cstdio>

#include "desktop/src/context/built_in_config_digest.h"

int main() {
  std::fputs(desktop::context::built_in_config_digest(desktop::context::built_in_config()).c_str(),
             stdout);
  return 0;
}
