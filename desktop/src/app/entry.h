#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "desktop/src/app/app_context.h"
#include "desktop/src/shell/builder.h"

namespace desktop::app {

// A last change to the builder and the configuration before the program is built, with the
// program's settings.
using ConfigHook =
    std::function<void(shell::Builder&, shell::AppConfig&, const base::Environment& settings)>;

// The command lines answered before anything starts: "--help" or "-h" anywhere after the program
// path prints the usage, else "--version" the program's version, to `out`; the result is the exit
// status. None for every other command line.
std::optional<int> answer_command_line(const std::vector<std::string>& args, std::FILE* out);

// The usage "--help" prints: the options, the main settings, where the logs go and the README.
std::string_view usage_text();

// Assembles the program on the application shell with its settings, the process environment as
// the entry read it, lets `adapt` (the test variant's) change it, and runs its event loop; the
// process ends inside the loop. Only the test variant passes UpdaterSource::Environment.
[[noreturn]] void run(const base::Environment& settings, const ConfigHook& adapt = {},
                      UpdaterSource updater = UpdaterSource::BuiltIn);

// The builder with the ten plug-ins in their fixed order and the program's handlers; setup is
// handed `settings`.
shell::Builder make_builder(const base::Environment& settings);

// A later start of the program reached this one.
void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);
// Every run event; acts on the final exit event only.
void on_run_event(shell::App& app, const shell::RunEvent& event);

}  // namespace desktop::app
