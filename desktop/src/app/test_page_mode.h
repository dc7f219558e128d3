#pragma once

#include "base/env.h"
#include "desktop/src/shell/builder.h"

namespace desktop::app {

// Built only into `vemora-test`, the program the whole-program suites run. The switch: with
// VEMORA_TEST_PAGE naming an HTML file, the main window shows that file and the program answers
// three test commands (test_echo answers its arguments, test_refuse refuses with its `text`,
// test_emit sends `event` with `payload` to the calling page), prints every "test://report" event
// of a page as one line "test-page: <json>" on standard output, and tells the pages of later starts
// ("test://second-instance") and of links
// ("test://open-url"). The test commands pass the access check only from the top frame of the
// local page in `main`; everything else goes through the program's check. Without the variable
// nothing changes. Apart from it, for suites that run the program's own pages: VEMORA_TEST_CALLS
// prints every call of a page as "test-call: <web view> <command>" before the access check, and
// VEMORA_TEST_SHOW shows the windows of its comma-separated labels once setup is done.
void apply_test_page_mode(shell::Builder& builder, shell::AppConfig& config,
                          const base::Environment& settings);

}  // namespace desktop::app
