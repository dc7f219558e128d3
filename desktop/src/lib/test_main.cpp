// `vemora-test`: the program with the whole-program suites' test page mode.
#include "desktop/src/lib/entry.h"
#include "desktop/src/lib/test_page_mode.h"
#include "desktop/src/palette_commands/palette_commands.h"

int main() {
  desktop::palette_commands::install_palette_commands();
  desktop::lib::run(desktop::lib::apply_test_page_mode, desktop::lib::UpdaterSource::Environment);
}
