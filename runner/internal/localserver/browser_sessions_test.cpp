// The start-up builder of the browser sessions: off without a home folder, else a pool of the
// configured size whose sessions end with the builder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/fd.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "fernhold/service.h"
#include "runner/internal/localserver/local_services.h"
#include "tests/support/tempdir.h"

namespace runner::localserver {
namespace {

struct BrowserSessionsStart : ::testing::Test {
  testsupport::TempDir dir;
  std::map<std::string, std::string> vars;
  std::string logPath = dir.path() + "/log";
  base::UniqueFd logFd{::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  std::unique_ptr<fernhold::Service> svc = fernhold::New("test");
  // The settings as the entry would hand them: `vars`, read when asked.
  Settings settings() const {
    return Settings(*svc, [this](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    });
  }
  fernhold::LineLogger log{fernhold::Logger(logFd.get())};

  void TearDown() override { logFd.reset(); }
  std::string logged() {
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(BrowserSessionsStart, OffWithoutAHomeFolder) {
  vars.erase("HOME");
  ServerOptions options;
  BrowserSessions browsers(settings(), homeDir(settings()), log, options);
  EXPECT_TRUE(options.empty());
  EXPECT_NE(logged().find("browser sessions: off, no home directory: $HOME is not defined"),
            std::string::npos)
      << logged();
}

TEST_F(BrowserSessionsStart, APoolOfTheConfiguredSizeReachesTheServer) {
  vars["HOME"] = dir.path();
  vars["VEMORA_BROWSER_SESSIONS"] = "0";
  vars["XDG_CACHE_HOME"] = dir.path() + "/cache";
  vars["PLAYWRIGHT_BROWSERS_PATH"] = dir.path() + "/browsers";
  ServerOptions options;
  BrowserSessions browsers(settings(), homeDir(settings()), log, options);
  ASSERT_EQ(options.size(), 1u);
  auto server = httpapi::NewServer(std::make_shared<workspace::Manager>(dir.path() + "/ws"), "tok",
                                   {}, nullptr, options.take());
  base::http::Mux mux;
  server->Register(mux);
  base::http::Request r("GET", "/browser/sessions",
                        base::http::Headers{{"Authorization", "Bearer tok"}}, "");
  base::http::ResponseRecorder w;
  mux.serveHTTP(w, r);
  EXPECT_EQ(w.code(), 200);
  EXPECT_NE(w.body().find(R"("max":10,"browsersMissing":true)"), std::string::npos) << w.body();
}

}  // namespace
}  // namespace runner::localserver
