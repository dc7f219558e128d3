#include "runner/internal/gitops/git_askpass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/error.h"
#include "base/http/client.h"

namespace runner::github {

using runner::gitops::credentialSession;
using runner::gitops::promptHost;
using runner::gitops::RunAskpass;
using runner::gitops::startCredentialSession;

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

std::unique_ptr<credentialSession> session(std::string host, std::string login = "octo",
                                           std::string token = "ghp_secret") {
  auto s = startCredentialSession(std::move(host), std::move(login), std::move(token));
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

struct Got {
  int status = 0;
  std::string body;
};
Got get(const credentialSession& s, const std::string& query) {
  base::http::Client c;
  auto r = c.get(base::Context::background(), "http://" + s.address() + query);
  if (!r) return {-1, r.error().message()};
  return {r->status, r->body};
}

std::string promptQuery(std::string_view prompt) {
  return "&prompt=" + base::http::queryEscape(prompt);
}

// What RunAskpass printed and the status it gave.
struct Asked {
  int code;
  std::string out;
};
// The session's door as the entry hands it over.
struct Door {
  std::string addr;
  std::string nonce;
};
Asked askpass(std::string_view prompt, const Door& door) {
  std::FILE* f = std::tmpfile();
  int code = RunAskpass(prompt, door.addr, door.nonce, f);
  std::rewind(f);
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return {code, out};
}

TEST(CredentialSession, ArgumentsAndEnvironment) {
  auto s = session("github.com");
  ASSERT_TRUE(s);
  EXPECT_THAT(s->args(), ElementsAre("-c", "credential.helper=", "-c",
                                     "credential.https://github.com.username=octo"));
  EXPECT_EQ(s->nonce().size(), 64u);
  EXPECT_EQ(s->nonce().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_THAT(s->address(), StartsWith("127.0.0.1:"));
  EXPECT_THAT(s->env("/opt/fh-runner"),
              ElementsAre("GIT_ASKPASS=/opt/fh-runner", "VEMORA_ASKPASS=1",
                          "VEMORA_ASKPASS_ADDR=http://" + s->address(),
                          "VEMORA_ASKPASS_NONCE=" + s->nonce()));
  EXPECT_NE(session("github.com")->nonce(), s->nonce());

  auto hostless = session("");
  ASSERT_TRUE(hostless);
  EXPECT_THAT(hostless->args(), ElementsAre("-c", "credential.helper="));

  for (auto [login, token] : {std::pair{"", "t"}, std::pair{"octo", ""}}) {
    auto bad = startCredentialSession("github.com", login, token);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(base::isInputErr(bad.error()));
    EXPECT_EQ(bad.error().message(), "credential session needs a login and a token");
  }
}

TEST(CredentialSession, AnswersOnlyTheRightNonceForItsOwnHost) {
  auto s = session("github.com");
  ASSERT_TRUE(s);
  const std::string ok = promptQuery("Password for 'https://octo@github.com': ");
  std::string wrong = s->nonce();
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"/credential?nonce=" + s->nonce() + ok, 200, "ghp_secret"},
      {"/credential?want=password&nonce=" + s->nonce() + ok, 200, "ghp_secret"},
      {"/credential?want=other&nonce=" + s->nonce() + ok, 200, "ghp_secret"},
      {"/credential?want=username&nonce=" + s->nonce() +
           promptQuery("Username for 'https://github.com': "),
       200, "octo"},
      {"/credential?want=password&nonce=" + wrong + ok, 403, "forbidden"},
      {"/credential?want=password&nonce=" + s->nonce() + "0" + ok, 403, "forbidden"},
      {"/credential?want=password" + ok, 403, "forbidden"},
      // Another remote of the same command, or a prompt that names no URL at all.
      {"/credential?want=password&nonce=" + s->nonce() +
           promptQuery("Password for 'https://octo@gitlab.example': "),
       403, "forbidden"},
      {"/credential?want=password&nonce=" + s->nonce() +
           promptQuery("Password for 'https://github.com.evil.example': "),
       403, "forbidden"},
      {"/credential?want=password&nonce=" + s->nonce(), 403, "forbidden"},
      {"/other?nonce=" + s->nonce() + ok, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Got g = get(*s, c.query);
    EXPECT_EQ(g.status, c.status) << c.query;
    EXPECT_EQ(g.body, c.body) << c.query;
  }
  std::string addr = s->address();
  s->Close();
  s->Close();
  base::http::Client client;
  EXPECT_FALSE(client.get(base::Context::background(), "http://" + addr + "/credential"));
}

TEST(CredentialSession, PromptHost) {
  EXPECT_EQ(promptHost("Username for 'https://github.com': "), "github.com");
  EXPECT_EQ(promptHost("Password for 'https://octo@github.com': "), "github.com");
  EXPECT_EQ(promptHost("Password for 'http://o@127.0.0.1:8080/x': "), "127.0.0.1:8080");
  EXPECT_EQ(promptHost("Password: "), "");
  EXPECT_EQ(promptHost("Password for 'github.com': "), "");
  EXPECT_EQ(promptHost("Password for 'https://github.com"), "");
}

TEST(RunAskpassTest, PrintsWhatTheSessionGives) {
  auto s = session("github.com", "octo", "ghp_secret");
  ASSERT_TRUE(s);
  Door door{"http://" + s->address(), s->nonce()};
  struct Case {
    std::string prompt;
    Asked want;
  } cases[] = {
      {"Password for 'https://octo@github.com': ", {0, "ghp_secret\n"}},
      {"  UserName for 'https://github.com': ", {0, "octo\n"}},
      {"usernames? 'https://github.com'", {0, "octo\n"}},
      {"Enter the user name for 'https://github.com'", {0, "ghp_secret\n"}},
      {"Password for 'https://octo@example.org': ", {1, ""}},
      {"", {1, ""}},
  };
  for (const auto& c : cases) {
    Asked got = askpass(c.prompt, door);
    EXPECT_EQ(got.code, c.want.code) << c.prompt;
    EXPECT_EQ(got.out, c.want.out) << c.prompt;
  }
  EXPECT_EQ(askpass("Password for 'https://github.com': ", {door.addr, std::string(64, '0')}).code,
            1);
  s->Close();
  Asked late = askpass("Password for 'https://github.com': ", door);
  EXPECT_EQ(late.code, 1);
  EXPECT_EQ(late.out, "");
}

TEST(RunAskpassTest, NeedsBothVariables) {
  auto s = session("github.com");
  ASSERT_TRUE(s);
  for (int missing = 0; missing < 2; ++missing) {
    Door door{"http://" + s->address(), s->nonce()};
    (missing == 0 ? door.addr : door.nonce).clear();
    Asked got = askpass("Password for 'https://github.com': ", door);
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.out, "");
  }
}

TEST(RunAskpassTest, ALongCredentialIsCutToOneRead) {
  auto s = session("github.com", "octo", std::string(5000, 't'));
  ASSERT_TRUE(s);
  Asked got =
      askpass("Password for 'https://github.com': ", {"http://" + s->address(), s->nonce()});
  EXPECT_EQ(got.code, 0);
  ASSERT_GE(got.out.size(), 2u);
  EXPECT_LE(got.out.size(), 4097u);
  EXPECT_EQ(got.out.back(), '\n');
  EXPECT_EQ(got.out.substr(0, got.out.size() - 1), std::string(got.out.size() - 1, 't'));
}

}  // namespace
}  // namespace runner::github
