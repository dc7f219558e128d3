#include "desktop/src/app/entry.h"
#include "desktop/src/palette_commands/palette_commands.h"

int main() {
  desktop::palette_commands::install_palette_commands();
  desktop::app::run();
}
