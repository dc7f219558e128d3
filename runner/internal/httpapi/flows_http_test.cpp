// PUT /flows/file while the project's flows folder is swapped for a link to a folder outside: the
// checks pass on the real folder, and the files are still written only there.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "runner/internal/httpapi/server.h"
#include "tests/support/link_swap.h"

namespace runner::httpapi {
namespace {

using runner::workspace::Manager;

const std::string kToken(64, 'f');

std::string pair(const std::string& name) {
  return R"({"name":")" + name + R"(","flow":{"name":")" + name +
         R"(","blocks":[{"name":"a","kind":"deterministic","blade":"pure",)"
         R"("out":[{"name":"v","type":"number"}],"body":{"builtin":"const","args":{"value":{"v":1}}}}]}})";
}

TEST(FlowFileRoutes, SavingWhileTheFolderIsSwappedWritesNothingOutside) {
  std::string tmpl = ::testing::TempDir() + "flowswap.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string root = *base::fs::realPath(tmpl);
  const std::string project = root + "/ws/proj";
  const std::string flows = project + "/.vemora/flows";
  const std::string outside = root + "/outside";
  ASSERT_TRUE(base::fs::makeDirAll(flows));
  ASSERT_TRUE(base::fs::makeDirAll(outside));
  ASSERT_TRUE(base::fs::symlink(outside, project + "/.vemora/elsewhere"));
  auto server = NewServer(std::make_shared<Manager>(Manager{root + "/ws"}), kToken, {}, nullptr);
  base::http::Mux mux;
  server->Register(mux);
  std::atomic<int> saved{0};
  std::mutex lastMu;
  std::string last;
  auto put = [&] {
    base::http::Request r("PUT", "/flows/file?ws=proj",
                          base::http::Headers{{"Authorization", "Bearer " + kToken}}, pair("ship"));
    base::http::ResponseRecorder w;
    mux.serveHTTP(w, r);
    if (w.code() == 200)
      ++saved;
    else {
      std::lock_guard lk(lastMu);
      last = std::to_string(w.code()) + " " + w.body();
    }
  };
  put();
  ASSERT_EQ(saved.load(), 1) << "a plain save: " << last;
  ASSERT_TRUE(base::fs::stat(flows + "/ship.flow.yaml"));
  int rounds = 0;
  testsupport::whileSwapping(
      flows, project + "/.vemora/elsewhere", [] {}, {put, put},
      [&] {
        auto left = base::fs::readDir(outside);
        ASSERT_TRUE(left);
        EXPECT_TRUE(left->empty())
            << left->size() << " files landed outside, the first " << (*left)[0].name;
      },
      rounds);
  EXPECT_GT(rounds, 0);
  server.reset();
  (void)base::fs::removeAll(root);
}

}  // namespace
}  // namespace runner::httpapi
