// `vemora-test`: the program with the whole-program suites' test page mode.
#include "desktop/src/lib/entry.h"
#include "desktop/src/lib/test_page_mode.h"

int main() {
  desktop::lib::run(desktop::lib::apply_test_page_mode, desktop::lib::UpdaterSource::Environment);
}
