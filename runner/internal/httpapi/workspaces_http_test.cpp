// GET /workspaces answered from the answer kept while nothing changed, over real repositories.

#include "runner/internal/httpapi/workspaces_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "runner/internal/gitops/git_sandbox_test.h"
#include "runner/internal/httpapi/server.h"
#include "runner/internal/workspace/status_cache.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::httpapi {
namespace {

using runner::workspace::Manager;

class WorkspaceListing : public gitsandbox::GitSandbox {
 protected:
  void SetUp() override {
    GitSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo("ws/app");
    m_ = std::make_shared<Manager>(Manager{root_ + "/ws"});
    server_ = NewServer(m_, token_, {}, nullptr, {});
    server_->Register(mux_);
  }
  void TearDown() override {
    server_.reset();
    GitSandbox::TearDown();
  }
  std::pair<int, std::string> call(const std::string& method, const std::string& target,
                                   std::string body = {}) {
    base::http::Request r(method, target,
                          base::http::Headers{{"Authorization", "Bearer " + token_}},
                          std::move(body));
    base::http::ResponseRecorder w;
    mux_.serveHTTP(w, r);
    return {w.code(), w.body()};
  }
  std::string list() {
    auto [code, body] = call("GET", "/workspaces");
    EXPECT_EQ(code, 200) << body;
    return body;
  }
  // The listing as a server over the same folders builds it afresh.
  std::string fresh() {
    auto m = std::make_shared<Manager>(Manager{root_ + "/ws"});
    auto s = NewServer(m, token_, {}, nullptr, {});
    base::http::Mux mux;
    s->Register(mux);
    base::http::Request r("GET", "/workspaces",
                          base::http::Headers{{"Authorization", "Bearer " + token_}});
    base::http::ResponseRecorder w;
    mux.serveHTTP(w, r);
    return w.body();
  }
  // Lists until two answers in a row come with no change told of between them: the second is
  // the kept one.
  std::string settled() {
    for (int i = 0; i < 50; ++i) {
      uint64_t before = m_->statusCache->changes();
      std::string a = list();
      std::string b = list();
      if (a == b && m_->statusCache->changes() == before) return b;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the listing never settled";
    return {};
  }
  bool toldOf(uint64_t at) {
    for (int i = 0; i < 500 && m_->statusCache->changes() == at; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_->statusCache->changes() != at;
  }

  const std::string token_ = std::string(64, 't');
  std::shared_ptr<Manager> m_;
  std::unique_ptr<Server> server_;
  base::http::Mux mux_;
};

// The kept answer is byte for byte the one built afresh, and the next listing after a change
// (on disk once inotify told of it, or through the API) shows it.
TEST_F(WorkspaceListing, TheKeptAnswerIsTheFreshOneAndEveryChangeShowsNext) {
  std::string kept = settled();
  EXPECT_EQ(kept, fresh());
  EXPECT_NE(kept.find(R"("id":"app")"), std::string::npos) << kept;
  EXPECT_NE(kept.find(R"("dirty":false)"), std::string::npos) << kept;

  // On disk.
  uint64_t at = m_->statusCache->changes();
  write("ws/app/new.txt", "n\n");
  ASSERT_TRUE(toldOf(at));
  std::string dirty = list();
  EXPECT_NE(dirty.find(R"("dirty":true)"), std::string::npos) << dirty;
  EXPECT_EQ(settled(), fresh());

  // Through the API: a group assigned, a workspace made.
  auto [code, body] = call("POST", "/groups", R"({"id":"app","group":"team"})");
  ASSERT_EQ(code, 200) << body;
  std::string grouped = list();
  EXPECT_NE(grouped.find(R"("group":"team")"), std::string::npos) << grouped;
  auto made = call("POST", "/workspaces", R"({"id":"second"})");
  ASSERT_EQ(made.first, 200) << made.second;
  std::string two = list();
  EXPECT_NE(two.find(R"("id":"second")"), std::string::npos) << two;
  EXPECT_EQ(settled(), fresh());
}

// A root that is not there answers the empty list, and its first workspace shows next.
TEST_F(WorkspaceListing, AMissingRootAnswersEmptyUntilItIsMade) {
  ASSERT_TRUE(base::fs::removeAll(root_ + "/ws"));
  EXPECT_EQ(list(), "[]\n");
  EXPECT_EQ(list(), "[]\n");
  repo("ws/late");
  std::string l = list();
  EXPECT_NE(l.find(R"("id":"late")"), std::string::npos) << l;
}

}  // namespace
}  // namespace runner::httpapi
