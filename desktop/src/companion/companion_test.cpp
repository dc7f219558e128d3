#include "desktop/src/companion/companion.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "desktop/src/companion/companion_answers.h"
#include "desktop/src/shell/headless_app.h"
#include "tests/support/fake_runner.h"
#include "tests/support/tempdir.h"

namespace desktop::companion {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

Value defaults(const std::string& id, const std::string& name) {
  return {{"id", id},
          {"name", name},
          {"installed", false},
          {"version", ""},
          {"authenticated", false},
          {"authMethod", ""},
          {"runtime", ""},
          {"note", ""},
          {"loginSupported", false},
          {"logoutSupported", false},
          {"loginInProgress", false},
          {"lastError", ""}};
}

// A runner that takes the request and never answers is given up at the status limit, well before
// the limit of other companion requests; the others fail at once.
TEST(CompanionStatus, NoRunnerOrAnotherTokenGivesNotReadyWithinTheLimit) {
  std::string address;
  {
    testsupport::FakeRunner gone;
    address = gone.address();
  }
  testsupport::FakeRunner refusing;
  refusing.always("/companion/status", {401, R"({"error":"unauthorized","message":"no"})"});
  testsupport::FakeRunner garbled;
  garbled.always("/companion/status", {200, "not json"});
  testsupport::FakeRunner silent;
  std::promise<void> finished;
  silent.raw("/companion/status",
             [done = finished.get_future().share()](base::http::ResponseWriter&,
                                                    base::http::Request&) { done.wait(); });
  // Lets the silent handler go before its server closes, whatever the test's outcome.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release{finished};

  for (const auto& a : {address, refusing.address(), garbled.address(), silent.address()}) {
    auto start = std::chrono::steady_clock::now();
    auto s = fetch_companion_status(runner_link::RunnerHost(a), "tok");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(base::json::encode(to_json(s)), R"({"runnerReady":false,"providers":[]})");
    if (a == silent.address()) {
      EXPECT_GE(took, kCompanionStatusLimit);
      EXPECT_LT(took, kCompanionRequestLimit);
    }
  }
  ASSERT_EQ(silent.seen().size(), 1u);
  ASSERT_EQ(refusing.seen().size(), 1u);
  EXPECT_EQ(refusing.seen()[0].authorization, "Bearer tok");
  EXPECT_EQ(refusing.seen()[0].method, "GET");
}

TEST(CompanionStatus, ThreeRowsInTableOrderWithLenientMembers) {
  testsupport::FakeRunner fake;
  fake.always("/companion/status",
              {200, answers::companion_status(Value::object(), Value::object())});
  auto empty = fetch_companion_status(runner_link::RunnerHost(fake.address()), "tok");
  EXPECT_TRUE(empty.runnerReady);
  Value want = Value::array({defaults("codex", "Codex / GPT"), defaults("claude", "Claude Code"),
                             defaults("gemini", "Gemini / Google")});
  EXPECT_EQ(to_json(empty)["providers"], want);

  Value agents = {{"claude", answers::capability(true, true, "2.1.0")},
                  {"codex", {{"installed", "true"}, {"version", 7}, {"authenticated", 1}}},
                  {"grok", answers::capability(true, true, "9")}};
  Value management = {{"claude", {{"loginInProgress", true}, {"lastError", "boom"}}},
                      {"gemini", {{"lastError", 3}}}};
  fake.always("/companion/status", {200, answers::companion_status(agents, management)});
  auto s = fetch_companion_status(runner_link::RunnerHost(fake.address()), "tok");
  ASSERT_EQ(s.providers.size(), 3u);
  EXPECT_EQ(to_json(s.providers[0]), defaults("codex", "Codex / GPT"));
  Value claude = defaults("claude", "Claude Code");
  claude["installed"] = true;
  claude["version"] = "2.1.0";
  claude["authenticated"] = true;
  claude["authMethod"] = "subscription";
  claude["runtime"] = "node";
  claude["loginSupported"] = true;
  claude["logoutSupported"] = true;
  claude["loginInProgress"] = true;
  claude["lastError"] = "boom";
  EXPECT_EQ(to_json(s.providers[1]), claude);
  EXPECT_EQ(to_json(s.providers[2]), defaults("gemini", "Gemini / Google"));

  // JSON that is not an object: rows with defaults, not ready; `ok` must be the boolean true.
  for (const char* body : {"[1,2]", R"({"ok":"true","agents":{}})", R"({"ok":1})"}) {
    fake.always("/companion/status", {200, body});
    auto r = fetch_companion_status(runner_link::RunnerHost(fake.address()), "tok");
    EXPECT_FALSE(r.runnerReady) << body;
    EXPECT_EQ(r.providers.size(), 3u) << body;
  }
}

TEST(ProviderLogin, UnknownIdsSendNothingAndRefusalsNameAddressAndStatus) {
  testsupport::FakeRunner fake;
  fake.always("/companion/providers/claude/login", {202, R"({"status":"login_started"})"});
  fake.always("/companion/providers/codex/login", {409, R"({"error":"provider_login_failed"})"});
  fake.always("/companion/providers/gemini/logout", {200, R"({"status":"signed_out"})"});
  runner_link::RunnerHost host(fake.address());
  for (const char* id : {"grok", "Claude", "claude ", ""}) {
    auto r = provider_login(id, host, "tok");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unknown AI provider");
    EXPECT_FALSE(provider_logout(id, host, "tok"));
  }
  EXPECT_TRUE(fake.seen().empty());

  EXPECT_TRUE(provider_login("claude", host, "tok"));
  EXPECT_TRUE(provider_logout("gemini", host, "tok"));
  auto refused = provider_login("codex", host, "tok");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Companion request failed: http://" + fake.address() +
                                           "/companion/providers/codex/login: status code 409");
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.authorization, "Bearer tok");
  }
  std::string address;
  {
    testsupport::FakeRunner gone;
    address = gone.address();
  }
  auto down = provider_logout("claude", runner_link::RunnerHost(address), "tok");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("Companion request failed: POST http://"))
      << down.error().message();
}

TEST(Credentials, ServiceTokenFromTheEnvironmentOrTheFile) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file;
    bool home;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"  env-token \n", "file-token", true, "env-token"},
      {"   ", "file-token\n", true, "file-token"},
      {std::nullopt, "\n", true, std::nullopt},
      {std::nullopt, std::nullopt, true, std::nullopt},
      {std::string("\xff\xfe"), " file-token ", true, "file-token"},
      {"env-token", "file-token", false, "env-token"},
      {std::nullopt, "file-token", false, std::nullopt},
      {std::nullopt, std::string("bad \xff"), true, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    testsupport::TempDir tmp;
    base::Environment settings;
    if (c.env) settings = settings.with("VEMORA_M2M_TOKEN", *c.env);
    if (c.home) settings = settings.with("HOME", tmp.path());
    if (c.file) put(fs::path(tmp.path()) / ".vemora" / "m2m.token", *c.file);
    EXPECT_EQ(load_m2m_token(settings), c.want);
    EXPECT_EQ(home_folder(settings), c.home ? std::optional<fs::path>(tmp.path()) : std::nullopt);
  }
}

TEST(Credentials, ProviderKeysInTableOrder) {
  testsupport::TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / ".vemora";
  put(dir / "google.key", "g-key\n");
  put(dir / "anthropic.key", "  a-key ");
  put(dir / "openai.key.bak", "o");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(load_provider_keys(fs::path(tmp.path())),
            (Pairs{{"X-FH-Anthropic-Key", "a-key"}, {"X-FH-Google-Key", "g-key"}}));
  put(dir / "openai.key", " \n");
  put(dir / "google.key", "");
  EXPECT_EQ(load_provider_keys(fs::path(tmp.path())), (Pairs{{"X-FH-Anthropic-Key", "a-key"}}));
  EXPECT_TRUE(load_provider_keys(std::nullopt).empty());
}

}  // namespace
}  // namespace desktop::companion
