#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (!strcmp(argv[1], "--version") || !strcmp(argv[1], "-v") ||
                   !strcmp(argv[1], "version") || !strcmp(argv[1], "-version"))) {
    std::puts("0.2.0");
    return 0;
  }
  std::fputs("fh-runner: this role is not available yet\n", stderr);
  return 2;
}
