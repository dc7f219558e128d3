// pagepack <page-folder> <output.cpp>: packs the desktop pages into a constant table.
#include <cstdio>

#include "tools/pagepack/pack.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: pagepack <page-folder> <output.cpp>\n", stderr);
    return 2;
  }
  auto folder = tools::pagepack::pack_folder(argv[1]);
  if (!folder) {
    std::fprintf(stderr, "pagepack: %s\n", folder.error().message().c_str());
    return 1;
  }
  if (auto st = tools::pagepack::write_if_changed(argv[2], tools::pagepack::render_table(*folder));
      !st) {
    std::fprintf(stderr, "pagepack: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
