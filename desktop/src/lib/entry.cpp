#include "desktop/src/lib/entry.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>

#include "desktop/src/lib/desktop_log.h"
#include "desktop/src/lib/hooks.h"
#include "desktop/src/lib/test_page_mode.h"
#include "desktop/src/shell/gtk_app.h"

namespace desktop::lib {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  const std::function<shell::AppConfig()>* build;
  std::optional<shell::AppConfig> result;
  bool panicked = false;
};

void* contextThread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->result = (*job->build)();
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

}  // namespace

shell::AppConfig build_on_context_thread(const std::function<shell::AppConfig()>& build) {
  ContextJob job{&build, std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t t;
  int rc = pthread_create(&t, &attr, &contextThread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(t, nullptr);
  if (job.panicked || !job.result) {
    std::fprintf(stderr, "the generated context panicked during creation\n");
    shell::endProcess(101);
  }
  return std::move(*job.result);
}

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < all.size()) args.push_back(all.substr(start));
  return args;
}

bool has_cli_flag(std::string_view flag) {
  for (const auto& a : process_args()) {
    if (a == flag) return true;
  }
  return false;
}

shell::Builder make_builder() {
  shell::Builder b;
  b.singleInstance({&on_second_instance, /*deepLinkForwarding=*/true})
      .updater()
      .notification()
      .process()
      .dialog()
      .deepLink()
      .opener({/*pageLinks=*/true})
      .shell()
      .globalShortcut()
      .autostart({{"--background"}});
  b.invokeHandler(&invoke_handler);
  b.onWindowEvent(&on_window_event);
  b.onMenuEvent(&on_app_menu_event);
  b.setup(&setup_app);
  return b;
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& /*cwd*/) {
  for (const auto& a : args) {
    if (a == "--palette") {
      second_instance_open_palette(app);
      return;
    }
  }
  second_instance_open_ide(app);
  if (app.hasWindow("main")) bring_window_forward(app, "main");
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::Exit) return;
  release_runner_on_exit(app);
}

void run() {
  shell::Builder builder = make_builder();
  shell::AppConfig config = build_on_context_thread(&interim_app_config);
  apply_test_page_mode(builder, config);

  std::vector<std::string> args = process_args();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto built =
      shell::buildGtkApp(builder, std::move(config), static_cast<int>(args.size()), argv.data());
  if (!built) {
    std::fprintf(stderr, "error while building Vemora: %s\n", built.error().message().c_str());
    shell::endProcess(101);
  }
  if (built->handedOff) shell::endProcess(0);
  int code = built->app->run(&on_run_event);
  shell::endProcess(code);
}

}  // namespace desktop::lib
