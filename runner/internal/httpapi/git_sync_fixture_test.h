#pragma once

// A bare repository on disk as "origin", the workspace "p" cloned from it, and a second clone
// "other" that stands for another user; the server's routes are called without a socket.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "base/strings.h"
#include "runner/internal/gitops/git_sandbox_test.h"
#include "runner/internal/httpapi/server.h"

namespace runner::httpapi::syncfixture {

class SyncRepos : public gitsandbox::GitSandbox {
 protected:
  void SetUp() override {
    GitSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    git("", {"init", "-q", "--bare", "origin.git"});
    repo("seed");
    git("seed", {"remote", "add", "origin", origin()});
    git("seed", {"push", "-q", "origin", "main"});
    ASSERT_TRUE(base::fs::makeDirAll(root_ + "/ws"));
    git("", {"clone", "-q", origin(), "ws/p"});
    git("", {"clone", "-q", origin(), "other"});
    dir_ = root_ + "/ws/p";
    auto m = std::make_shared<workspace::Manager>(workspace::Manager{root_ + "/ws"});
    m->Home = root_ + "/home";  // the sandbox's, as the assembly would hand it
    server_ = NewServer(m, token_, {}, nullptr, {WithRecallKick([this] { kicks_.fetch_add(1); })});
    server_->Register(mux_);
  }
  void TearDown() override {
    server_.reset();
    GitSandbox::TearDown();
  }

  std::string origin() const { return root_ + "/origin.git"; }

  // A remote whose every transport answers as a host that refuses the credentials.
  void refuseCredentials(const std::string& rel) {
    write("refuse.sh", "#!/bin/sh\necho 'fatal: Authentication failed for origin' >&2\nexit 128\n");
    ASSERT_EQ(::chmod((root_ + "/refuse.sh").c_str(), 0755), 0);
    git(rel, {"config", "remote.origin.uploadpack", root_ + "/refuse.sh"});
    git(rel, {"config", "remote.origin.receivepack", root_ + "/refuse.sh"});
  }

  // Writes the file and commits it in root_/rel.
  void commit(const std::string& rel, const std::string& file, const std::string& text,
              const std::string& msg) {
    write(rel + "/" + file, text);
    git(rel, {"add", "-A"});
    git(rel, {"commit", "-q", "-m", msg});
  }
  std::string head(const std::string& rel, const std::string& rev = "HEAD") {
    return base::trim(git(rel, {"rev-parse", rev}));
  }

  struct Answer {
    int code = 0;
    base::json::Value body;
    std::string raw;
  };
  Answer call(const std::string& method, const std::string& route, std::string body = {}) {
    base::http::Request r(method, "/workspaces/p/git/" + route,
                          base::http::Headers{{"Authorization", "Bearer " + token_}},
                          std::move(body));
    base::http::ResponseRecorder w;
    mux_.serveHTTP(w, r);
    auto v = base::json::parse(w.body());
    return {w.code(), v ? *v : base::json::Value(), w.body()};
  }
  static base::json::Value list(std::vector<std::string> items) {
    base::json::Value v = base::json::Value::array();
    for (auto& s : items) v.push_back(std::move(s));
    return v;
  }

  std::string dir_;
  const std::string token_ = std::string(64, 's');
  std::atomic<int> kicks_{0};
  std::unique_ptr<Server> server_;
  base::http::Mux mux_;
};

}  // namespace runner::httpapi::syncfixture
