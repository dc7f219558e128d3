// Names a client sends that are not UTF-8, in a body, the path or the query: refused with 400,
// nothing made of them, never turned into U+FFFD.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "runner/internal/httpapi/server.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {
namespace {

const std::string kNamesToken(64, 'n');

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *base::fs::realPath(dir_.path());
    ASSERT_TRUE(base::fs::makeDirAll(root_ + "/ws/proj"));
    server_ =
        NewServer(std::make_shared<workspace::Manager>(root_ + "/ws"), kNamesToken, {}, nullptr);
    server_->Register(mux_);
  }

  base::http::ResponseRecorder call(const std::string& method, const std::string& target,
                                    const std::string& body = "") {
    base::http::Request r(method, target,
                          base::http::Headers{{"Authorization", "Bearer " + kNamesToken}}, body);
    base::http::ResponseRecorder w;
    mux_.serveHTTP(w, r);
    return w;
  }
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    auto got = base::fs::readDir(root_ + "/ws/proj");
    if (got) {
      for (const auto& e : *got) names.push_back(e.name);
    }
    return names;
  }

  testsupport::TempDir dir_{"names"};
  std::string root_;
  std::unique_ptr<Server> server_;
  base::http::Mux mux_;
};

TEST_F(NamesTest, NamesThatAreNotUtf8AreRefusedAndMakeNothing) {
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"POST", "/workspaces/proj/dirs", "{\"path\":\"bad\xff\"}"},
      {"POST", "/workspaces/proj/dirs", R"({"path":"bad\udc80"})"},
      {"POST", "/workspaces/proj/dirs", "{\"path\":\"ok\",\"other\":\"\xc0\x80\"}"},
      {"PUT", "/workspaces/proj/files/bad%FF.txt", R"({"content":"x"})"},
      {"POST", "/workspaces/proj/rename", "{\"from\":\"a\",\"to\":\"b\xed\xa0\x80\"}"},
      {"GET", "/workspaces/proj/tree?path=bad%FE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto w = call(c.method, c.target, c.body);
    EXPECT_EQ(w.code(), 400) << w.body();
    auto v = base::json::parse(w.body());
    ASSERT_TRUE(v) << w.body();
    EXPECT_EQ((*v)["error"], "bad_request");
    EXPECT_EQ((*v)["message"], "names must be valid UTF-8");
  }
  EXPECT_TRUE(entries().empty());

  // A name that is UTF-8 is made as sent.
  auto made = call("POST", "/workspaces/proj/dirs", "{\"path\":\"gut\xc3\xa9\"}");
  EXPECT_EQ(made.code(), 201) << made.body();
  EXPECT_EQ(entries(), std::vector<std::string>{"gut\xc3\xa9"});
}

}  // namespace
}  // namespace runner::httpapi
