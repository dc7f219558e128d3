#include "desktop/src/app/test_page_mode.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/strings.h"
#include "desktop/src/app/entry.h"

namespace desktop::app {

namespace {

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The switches of the whole-program page suites, which run the program's own pages: every call a
// page makes printed before the access check judges it, and windows shown once setup is done.
void apply_page_watch(shell::Builder& builder, shell::AppConfig& config,
                      const base::Environment& settings) {
  if (!settings.get("VEMORA_TEST_CALLS").empty()) {
    shell::AccessCheck check = config.accessCheck;
    config.accessCheck = [check](std::string_view cmd, const shell::CallOrigin& o) -> base::Status {
      printLine("test-call: " + o.webviewLabel + " " + std::string(cmd));
      return check ? check(cmd, o) : base::Status{};
    };
  }
  if (std::string v = settings.get("VEMORA_TEST_SHOW"); !v.empty()) {
    shell::SetupHook setup = builder.setupHook();
    builder.setup([setup, labels = base::split(v, ',')](shell::App& a) -> base::Status {
      base::Status s = setup ? setup(a) : base::Status{};
      for (const std::string& label : labels) (void)a.showWindow(label);
      return s;
    });
  }
}

}  // namespace

void apply_test_page_mode(shell::Builder& builder, shell::AppConfig& config,
                          const base::Environment& settings) {
  apply_page_watch(builder, config, settings);
  std::string path = settings.get("VEMORA_TEST_PAGE");
  if (path.empty()) return;

  // The test page stands in for the console page only; the other windows keep theirs.
  shell::PageHandler pages = config.pageHandler;
  config.pageHandler = [path, pages](std::string_view request) -> shell::PageAnswer {
    if (request != "/" && request != "/index.html" && !request.empty()) {
      return pages ? pages(request) : shell::PageAnswer{404, {{"Content-Type", "text/plain"}}, ""};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return {404, {{"Content-Type", "text/plain"}}, "test page missing"};
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {200,
            {{"Content-Type", "text/html"},
             {"Content-Security-Policy",
              "default-src 'self'; style-src 'self' 'unsafe-inline'; "
              "script-src 'self' 'unsafe-inline'"}},
            std::move(body)};
  };

  // The test commands are admitted for the top frame of the local page in `main` alone, and only
  // in this mode; every other call is judged by the program's own check.
  shell::AccessCheck check = config.accessCheck;
  config.accessCheck = [check](std::string_view cmd, const shell::CallOrigin& o) -> base::Status {
    bool testCommand = cmd == "test_echo" || cmd == "test_refuse" || cmd == "test_emit";
    if (testCommand && o.local && o.topFrame && o.windowLabel == "main" &&
        o.webviewLabel == "main") {
      return {};
    }
    if (check) return check(cmd, o);
    return base::fail(base::errorf("Command {} not allowed by ACL", cmd));
  };

  shell::InvokeHandler inner = builder.invokeHandler();
  // Set in setup; the commands run only after it.
  auto app = std::make_shared<shell::App*>(nullptr);
  builder.invokeHandler([inner, app](const shell::Invoke& call) -> bool {
    const std::string& cmd = call.command();
    if (cmd == "test_echo") {
      call.resolve(call.args());
      return true;
    }
    if (cmd == "test_refuse") {
      call.reject(call.args().value("text", "refused"));
      return true;
    }
    if (cmd == "test_emit" && *app != nullptr) {
      (*app)->emitTo(call.origin().webviewLabel, call.args().value("event", "test://none"),
                     call.args().contains("payload") ? call.args()["payload"] : shell::Json());
      call.resolve(nullptr);
      return true;
    }
    return inner && inner(call);
  });

  shell::SetupHook setup = builder.setupHook();
  bool programLinks = settings.get("VEMORA_TEST_LINKS") == "program";
  builder.setup([setup, app, programLinks](shell::App& a) -> base::Status {
    *app = &a;
    a.listen("test://report", [](const shell::Json& payload) {
      printLine("test-page: " + shell::jsonText(payload));
    });
    base::Status done = setup ? setup(a) : base::Status{};
    // In place of the program's deep-link handler, which would take the test page away; a suite
    // that follows a link into the IDE keeps the program's own.
    if (!programLinks) {
      a.onOpenUrl([](shell::App& a2, const std::vector<std::string>& urls) {
        a2.emit("test://open-url", shell::Json(urls));
      });
    }
    return done;
  });

  builder.singleInstance(
      {[](shell::App& a, const std::vector<std::string>& args, const std::string& cwd) {
         a.emit("test://second-instance", shell::Json{{"args", args}, {"cwd", cwd}});
         on_second_instance(a, args, cwd);
       },
       true});
}

}  // namespace desktop::app
