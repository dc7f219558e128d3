// `vemora-test`: the program with the whole-program suites' test page mode.
#include "base/env.h"
#include "desktop/src/app/entry.h"
#include "desktop/src/app/test_page_mode.h"
#include "desktop/src/palette_commands/palette_commands.h"

int main() {
  desktop::palette_commands::install_palette_commands();
  desktop::app::run(base::Environment::fromProcess(), desktop::app::apply_test_page_mode,
                    desktop::app::UpdaterSource::Environment);
}
