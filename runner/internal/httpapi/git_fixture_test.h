#pragma once

// A workspaces root in the git sandbox's folder, and a way to call the server's routes without a
// socket.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "runner/internal/gitops/git_sandbox_test.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/httpapi/server.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::httpapi {

class GitFixture : public gitsandbox::GitSandbox {
 protected:
  static constexpr const char* kToken =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  void SetUp() override {
    GitSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = root_;
    m_ = std::make_shared<workspace::Manager>(workspace::Manager{dir_ + "/root"});
    // The sandbox's home folder, as the assembly would hand it.
    m_->Home = root_ + "/home";
    ASSERT_TRUE(base::fs::makeDirAll(m_->Root));
  }
  void TearDown() override {
    server_.reset();
    GitSandbox::TearDown();
  }

  static void put(const std::string& path, std::string_view data) {
    ASSERT_TRUE(base::fs::makeDirAll(base::fs::dirName(path)));
    ASSERT_TRUE(base::fs::writeFileAtomic(path, data, 0644));
  }
  static std::string git(const std::string& dir, std::vector<std::string> args) {
    auto r = gitops::gitOut(base::Context::background(), dir, gitops::kGitShort, args);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : "";
  }
  // A repository with one commit of the given files (a README when none).
  static std::string repo(const std::string& dir,
                          std::vector<std::pair<std::string, std::string>> files = {}) {
    if (files.empty()) files.emplace_back("README.md", "# app\n");
    for (const auto& [rel, text] : files) put(base::fs::join(dir, rel), text);
    git(dir, {"init"});
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-m", "first"});
    return dir;
  }

  base::http::ResponseRecorder serve(std::string method, std::string target,
                                     std::string body = {}) {
    if (!server_) {
      server_ = NewServer(m_, kToken, {}, nullptr);
      server_->Register(mux_);
    }
    base::http::Request r(std::move(method), target,
                          {{"Authorization", std::string("Bearer ") + kToken}}, std::move(body));
    base::http::ResponseRecorder w;
    mux_.serveHTTP(w, r);
    return w;
  }
  static base::json::Value body(const base::http::ResponseRecorder& w) {
    auto v = base::json::parse(w.body());
    EXPECT_TRUE(v) << w.body();
    return v ? *v : base::json::Value();
  }

  std::string dir_;
  std::shared_ptr<workspace::Manager> m_;
  std::unique_ptr<Server> server_;
  base::http::Mux mux_;
};

}  // namespace runner::httpapi
