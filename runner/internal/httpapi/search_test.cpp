// Search and the file list over a real repository, through the routes.

#include "runner/internal/workspace/search.h"

#include <gtest/gtest.h>

#include <string>

#include "runner/internal/httpapi/git_fixture_test.h"

namespace runner::httpapi {
namespace {

class Search : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = repo(m_->Root + "/app", {{".gitignore", "secret.txt\n"},
                                     {"README.md", "Hello World\n"},
                                     {"docs/Readme.txt", "hello again\r\n"},
                                     {"src/main.c", "int main() { return 0; }\n"}});
  }
  // n lines that match "needle" in one file.
  void needles(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "needle " + std::to_string(i) + "\n";
    put(repo_ + "/many.txt", text);
  }
  base::json::Value get(const std::string& target, int wantStatus = 200) {
    auto w = serve("GET", target);
    EXPECT_EQ(w.code(), wantStatus) << target << " " << w.body();
    return body(w);
  }
  std::string repo_;
};

TEST_F(Search, TruncationBoundaryAndLimits) {
  needles(10);
  auto exact = get("/workspaces/app/search?q=needle&max=10");
  EXPECT_EQ(exact["hits"].size(), 10u);
  EXPECT_EQ(exact["truncated"], false);
  needles(11);
  auto over = get("/workspaces/app/search?q=needle&max=10");
  EXPECT_EQ(over["hits"].size(), 10u);
  EXPECT_EQ(over["truncated"], true);
  EXPECT_EQ(over["hits"][9],
            base::json::parse(R"({"path":"many.txt","line":10,"text":"needle 9"})").value());

  needles(501);
  for (const char* max : {"0", "-1", "5001", "word", "", "10x"}) {
    auto v = get(std::string("/workspaces/app/search?q=needle&max=") + max);
    EXPECT_EQ(v["hits"].size(), 500u) << max;
    EXPECT_EQ(v["truncated"], true) << max;
  }
}

TEST_F(Search, AFewHitsOfAManyStopTheSearchEarly) {
  // Many files full of hits: the answer takes the first and says it is cut.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "needle " + std::to_string(i) + "\n";
  for (int f = 0; f < 50; ++f) put(repo_ + "/big/f" + std::to_string(f) + ".txt", text);
  auto one = get("/workspaces/app/search?q=needle&max=1");
  ASSERT_EQ(one["hits"].size(), 1u);
  EXPECT_EQ(one["truncated"], true);
  EXPECT_EQ(one["hits"][0]["text"], "needle 0");
  auto nothing = get("/workspaces/app/search?q=no-such-text-anywhere&max=1");
  EXPECT_EQ(nothing["hits"].size(), 0u);
  EXPECT_EQ(nothing["truncated"], false);
}

TEST_F(Search, LinesAreCutAndCleaned) {
  // 399 bytes, then a two-byte character across the cut, then more.
  std::string longLine = std::string(399, 'a') + "\xc3\xa9" + std::string(599, 'b');
  ASSERT_EQ(longLine.size(), 1000u);
  put(repo_ + "/long.txt", longLine + "\n");
  auto w = serve("GET", "/workspaces/app/search?q=aaab&case=1");
  ASSERT_EQ(w.code(), 200);
  auto v = base::json::parse(w.body());
  ASSERT_TRUE(v) << "answer is not valid JSON";
  ASSERT_EQ((*v)["hits"].size(), 0u);  // the b's start after the character
  auto cut = get("/workspaces/app/search?q=aaa%C3%A9b");
  ASSERT_EQ(cut["hits"].size(), 1u);
  EXPECT_EQ(cut["hits"][0]["text"], std::string(399, 'a') + "\ufffd\u2026");

  auto cr = get("/workspaces/app/search?q=again");
  ASSERT_EQ(cr["hits"].size(), 1u);
  EXPECT_EQ(cr["hits"][0]["path"], "docs/Readme.txt");
  EXPECT_EQ(cr["hits"][0]["text"], "hello again");
}

TEST_F(Search, WhatIsSearched) {
  put(repo_ + "/untracked.txt", "hello untracked\n");
  put(repo_ + "/secret.txt", "hello secret\n");
  put(repo_ + "/blob.bin", std::string("hello\0binary\n", 13));
  struct Case {
    std::string query;
    std::vector<std::string> paths;
  } cases[] = {
      {"q=hello", {"README.md", "docs/Readme.txt", "untracked.txt"}},
      {"q=hello&case=1", {"docs/Readme.txt", "untracked.txt"}},
      {"q=h.llo+w&regex=1", {"README.md"}},
      {"q=h.llo+w", {}},
      {"q=%20World", {"README.md"}},
      {"q=-e", {}},
  };
  for (const auto& c : cases) {
    auto v = get("/workspaces/app/search?" + c.query);
    std::vector<std::string> paths;
    for (const auto& h : v["hits"]) paths.push_back(h["path"].get<std::string>());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.paths) << c.query;
  }
  EXPECT_EQ(serve("GET", "/workspaces/app/search?q=nothing-like-this").body(),
            "{\"hits\":[],\"truncated\":false}\n");
  for (const char* q : {"", "?q=", "?q=%20%20"}) {
    auto v = get(std::string("/workspaces/app/search") + q, 400);
    EXPECT_EQ(v["message"], "q is required");
  }
  auto bad = get("/workspaces/app/search?regex=1&q=(", 409);
  EXPECT_EQ(bad["error"], "search_failed");
}

TEST_F(Search, FileList) {
  put(repo_ + "/untracked.txt", "x");
  put(repo_ + "/secret.txt", "x");
  auto all = get("/workspaces/app/files");
  // In git's order, which here puts the untracked file first.
  EXPECT_EQ(all["files"], base::json::parse(R"(["untracked.txt",".gitignore","README.md",
                                              "docs/Readme.txt","src/main.c"])")
                              .value());
  EXPECT_EQ(all["truncated"], false);
  auto readme = get("/workspaces/app/files?q=%20readme%20");
  EXPECT_EQ(readme["files"], base::json::parse(R"(["README.md","docs/Readme.txt"])").value());
  put(repo_ + "/ÄRGER.md", "x");
  EXPECT_EQ(get("/workspaces/app/files?q=%C3%A4rger")["files"].size(), 1u);
  auto two = get("/workspaces/app/files?max=2");
  EXPECT_EQ(two["files"].size(), 2u);
  EXPECT_EQ(two["truncated"], true);
  for (int i = 0; i < 205; ++i) put(repo_ + "/gen/f" + std::to_string(i), "x");
  for (const char* max : {"2001", "0", "x"}) {
    auto v = get(std::string("/workspaces/app/files?max=") + max);
    EXPECT_EQ(v["files"].size(), 200u) << max;
    EXPECT_EQ(v["truncated"], true);
  }
  ASSERT_TRUE(base::fs::makeDirAll(m_->Root + "/plain"));
  auto notRepo = get("/workspaces/plain/files", 409);
  EXPECT_EQ(notRepo["error"], "list_failed");
}

}  // namespace
}  // namespace runner::httpapi
