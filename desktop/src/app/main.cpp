#include "base/env.h"
#include "desktop/src/app/entry.h"
#include "desktop/src/palette_commands/palette_commands.h"

// The one reader of the process environment: everything below is handed these settings.
int main() {
  desktop::palette_commands::install_palette_commands();
  desktop::app::run(base::Environment::fromProcess());
}
