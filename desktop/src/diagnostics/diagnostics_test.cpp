#include "desktop/src/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/strings.h"
#include "desktop/src/shell/headless_app.h"
#include "tests/support/control/control.h"
#include "tests/support/fake_runner.h"
#include "tests/support/tempdir.h"

namespace desktop::diagnostics {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Redaction, PiecesAreScrubbedByTheirCore) {
  const std::string token(64, 'a');
  const std::string hexToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"token " + hexToken + " refused", "token <secret-redacted> refused"},
      {"dial [10.0.0.1], refused", "dial <address-redacted> refused"},
      {"1.2.3.256 and 1.2.3 and 01.+2.003.4", "1.2.3.256 and 1.2.3 and <address-redacted>"},
      {"1..2.3", "1..2.3"},
      {"spawn C:\\Tools\\claude.exe failed", "spawn <path-redacted> failed"},
      {"GET http://127.0.0.1:7681/companion/status: refused", "GET <path-redacted> refused"},
      {"open /etc/x and ~/y and a/b/c but not a/b",
       "open <path-redacted> and <path-redacted> and "
       "<path-redacted> but not a/b"},
      {"key 'sk-' and sk-live-1 ghp_abc xoxb-1 gh",
       "key <secret-redacted> and <secret-redacted> "
       "<secret-redacted> <secret-redacted> gh"},
      {"aa sk", "aa sk"},
      {"  many \t spaces\u00a0here\n", "many spaces here"},
      {"(\"\") stays", "(\"\") stays"},
      {std::string(39, 'x') + " " + std::string(40, 'x'),
       std::string(39, 'x') + " <secret-redacted>"},
      {std::string(201, 'x') + ".", "<secret-redacted>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_error_text(c.in), c.out) << c.in;
  }
  std::string longText;
  for (int i = 0; i < 100; ++i) longText += "wörd ";
  std::string cut = redact_error_text(longText);
  EXPECT_TRUE(cut.ends_with("\u2026"));
  std::string head = cut.substr(0, cut.size() - std::string("\u2026").size());
  size_t chars = 0;
  for (unsigned char ch : head) chars += (ch & 0xC0) != 0x80;
  EXPECT_EQ(chars, 400u);
  std::string words;
  for (int i = 0; i < 100; ++i) words += i == 0 ? "abc" : " abc";
  words += "d";  // 400 characters: kept whole
  EXPECT_EQ(redact_error_text(words), words);
  EXPECT_EQ(redact_error_text(words + "e"), words + "\u2026");
}

TEST(Bundle, RunnerReplyReading) {
  Bundle b;
  read_runner_status(
      b, *base::json::parse(
             R"({"agents":{"claude":{"installed":true,"authenticated":true,"version":"2.0"},)"
             R"("grok":{"installed":true}},"agentsAgeMs":5,)"
             R"("management":{"claude":{"lastError":"spawn C:\\bin\\claude.exe: denied"},)"
             R"("codex":{"lastError":"boom"},"gemini":{"lastError":""}},"ok":true})"));
  EXPECT_TRUE(b.runner_ready);
  EXPECT_EQ(b.runner_version, "");
  ASSERT_EQ(b.providers.size(), 1u);
  EXPECT_EQ(b.providers[0].id, "claude");
  EXPECT_TRUE(b.providers[0].authenticated);
  EXPECT_EQ(b.errors, std::vector<std::string>{"claude: spawn <path-redacted> denied"});
  EXPECT_TRUE(b.lanes.empty());

  Bundle l;
  read_runner_status(
      l, *base::json::parse(
             R"({"ok":"yes","version":"0.2.0","lanes":["a",{"class":"b"},)"
             R"({"class":3},7],"agents":{"codex":{"installed":"true"},"gemini":null}})"));
  EXPECT_FALSE(l.runner_ready);
  EXPECT_EQ(l.runner_version, "0.2.0");
  EXPECT_EQ(l.lanes, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(l.providers.size(), 1u);
  EXPECT_FALSE(l.providers[0].installed);
}

TEST(Bundle, SizeCapDropsTrailingErrors) {
  Bundle b;
  for (int i = 0; i < 60; ++i) b.errors.push_back(std::to_string(i) + std::string(1500, 'e'));
  fit_size(b);
  EXPECT_LE(base::json::encode(bundle_json(b)).size(), kMaxCompactBytes);
  ASSERT_FALSE(b.errors.empty());
  EXPECT_EQ(b.errors.front().substr(0, 2), "0e");
  Bundle one;
  one.errors.push_back(std::string(2000, 'x'));
  one.anon_id = std::string(70000, 'i');
  fit_size(one);
  EXPECT_TRUE(one.errors.empty());
}

TEST(Bundle, UploadBodyHasSortedKeys) {
  Bundle b;
  b.anon_id = "id";
  b.app_version = "0.7.84";
  b.platform = "desktop-linux";
  b.os = "linux";
  b.arch = "x86_64";
  b.runner_ready = true;
  b.providers.push_back({"claude", true, false, "1"});
  b.errors = {"e<1>"};
  b.collected_at_unix = 42;
  EXPECT_EQ(upload_body(b),
            R"({"anon_id":"id","app_version":"0.7.84","arch":"x86_64","collected_at_unix":42,)"
            R"("errors":["e\u003c1\u003e"],"lanes":[],"os":"linux","platform":"desktop-linux",)"
            R"("providers":[{"authenticated":false,"id":"claude","installed":true,"version":"1"}],)"
            R"("runner_ready":true,"runner_version":""})");
}

TEST(AnonId, KeptIdTrimmedAndBlankReplaced) {
  testsupport::TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "state";
  std::string fresh = anon_id(dir);
  ASSERT_EQ(fresh.size(), 36u);
  EXPECT_EQ(fresh[14], '4');
  EXPECT_NE(std::string("89ab").find(fresh[19]), std::string::npos);
  EXPECT_EQ(slurp(dir / "anon-id"), fresh);
  EXPECT_EQ(anon_id(dir), fresh);
  std::ofstream(dir / "anon-id", std::ios::trunc) << "kept-id\n";
  EXPECT_EQ(anon_id(dir), "kept-id");
  std::ofstream(dir / "anon-id", std::ios::trunc) << " \n";
  std::string replaced = anon_id(dir);
  EXPECT_EQ(replaced.size(), 36u);
  EXPECT_EQ(slurp(dir / "anon-id"), replaced);
}

TEST(AnonId, VersionFourFromRandomBytesOrTheClock) {
  EXPECT_EQ(anon_uuid(std::string(16, '\xff')), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(anon_uuid(std::string(16, '\0')), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(anon_uuid(std::string(
                "\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10", 16)),
            "01234567-89ab-4def-bedc-ba9876543210");
  std::string fromClock = anon_uuid(base::fail(base::Error("no random bytes")));
  ASSERT_EQ(fromClock.size(), 36u) << fromClock;
  for (size_t i = 0; i < fromClock.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(fromClock[i], '-') << fromClock;
    } else {
      EXPECT_TRUE(base::isHex(fromClock[i]) && !base::isUpper(fromClock[i])) << fromClock;
    }
  }
  EXPECT_EQ(fromClock[14], '4');
  EXPECT_NE(std::string("89ab").find(fromClock[19]), std::string::npos);
}

// A program whose state folder is in the test's folder, with the runner stand-in `runner`.
struct Harness {
  testsupport::TempDir tmp;
  std::unique_ptr<shell::HeadlessApp> app;
  std::shared_ptr<runner_link::RunnerState> state;
  fs::path stateDir;

  explicit Harness(const std::string& runnerAddress) {
    shell::AppConfig cfg;
    cfg.info = {"Vemora", "0.7.84", "app.vemora.test"};
    app = std::make_unique<shell::HeadlessApp>(shell::Builder{}, cfg,
                                               base::Environment{{"HOME", tmp.path() + "/home"}});
    stateDir = app->paths()->appData;
    state = std::make_shared<runner_link::RunnerState>("tok", "https://web.example",
                                                       stateDir / "workspaces",
                                                       runner_link::RunnerHost(runnerAddress));
  }
  Value saved() const { return *base::json::parse(slurp(stateDir / "vemora-diagnostic.json")); }
};

std::string downAddress() {
  testsupport::FakeRunner gone;
  return gone.address();
}

TEST(Collect, TextCodeGoesToTheClipboardAndTheUploadIsTheSortedBundle) {
  testsupport::FakeRunner runner;
  runner.always("/companion/status",
                {200, R"({"agents":{"claude":{"installed":true,"version":"2.0"}},)"
                      R"("agentsAgeMs":1,"management":{},"ok":true})"});
  testsupport::ControlService control;
  control.setDiagnosticCode("VX-1234");
  Harness h(runner.address());
  auto r = Diagnostics(control.url()).collect(*h.app, *h.app, *h.state);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Code VX-1234 \u2014 copied to the clipboard, mention it when you write to us");
  EXPECT_EQ(*h.app->clipboardText(), "VX-1234");
  EXPECT_EQ(runner.seen().at(0).authorization, "Bearer tok");

  Value file = h.saved();
  EXPECT_EQ(file["app_version"], "0.7.84");
  EXPECT_EQ(file["platform"], "desktop-linux");
  EXPECT_EQ(file["os"], "linux");
  EXPECT_FALSE(file["arch"].get<std::string>().empty());
  EXPECT_TRUE(file["runner_ready"].get<bool>());
  EXPECT_EQ(file["providers"].size(), 1u);
  EXPECT_EQ(file.begin().key(), "anon_id");
  EXPECT_EQ(slurp(h.stateDir / "vemora-diagnostic.json"), base::json::encodeIndent(file));
  EXPECT_EQ(h.app->opened(),
            std::vector<std::string>{"reveal " + (h.stateDir / "vemora-diagnostic.json").string()});

  auto uploads = control.callsTo("/api/diagnostic");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "POST");
  EXPECT_EQ(uploads[0].headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(uploads[0].headers.has("Authorization"));
  // The same bundle, keys in byte order.
  nlohmann::json sorted = nlohmann::json::parse(base::json::encode(file));
  EXPECT_EQ(uploads[0].body, base::json::encode(sorted));
}

TEST(Collect, ReceiverAnswersThatGiveNoCode) {
  struct Case {
    std::optional<testsupport::ControlAnswer> answer;  // none: a number as the code
    std::string errorStart;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "the receiver did not return a code"},
      {testsupport::ControlAnswer{200, R"({"id":"x"})"}, "the receiver did not return a code"},
      {testsupport::ControlAnswer{200, "<html>oops</html>", "text/html"}, ""},
      {testsupport::ControlAnswer{500, R"({"code":"no"})"}, "failed to send: "},
  };
  std::string runner = downAddress();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errorStart);
    testsupport::ControlService control;
    if (c.answer) {
      control.answerAlways("POST", "/api/diagnostic", *c.answer);
    } else {
      control.setDiagnosticCode(1234);
    }
    Harness h(runner);
    ASSERT_TRUE(h.app->setClipboardText("before"));
    auto r = Diagnostics(control.url()).collect(*h.app, *h.app, *h.state);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.errorStart)) << r.error();
    if (c.errorStart.empty()) {
      EXPECT_FALSE(r.error().empty());
    }
    EXPECT_EQ(*h.app->clipboardText(), "before");
    // The report is kept and shown all the same.
    EXPECT_TRUE(fs::exists(h.stateDir / "vemora-diagnostic.json"));
    EXPECT_EQ(h.app->opened().size(), 1u);
  }
}

TEST(Collect, RunnerDownIsOneScrubbedErrorLine) {
  testsupport::ControlService control;
  Harness h(downAddress());
  ASSERT_TRUE(Diagnostics(control.url()).collect(*h.app, *h.app, *h.state));
  Value file = h.saved();
  EXPECT_FALSE(file["runner_ready"].get<bool>());
  EXPECT_TRUE(file["providers"].empty());
  EXPECT_TRUE(file["lanes"].empty());
  ASSERT_EQ(file["errors"].size(), 1u);
  std::string line = file["errors"][0].get<std::string>();
  EXPECT_TRUE(line.starts_with("runner_unreachable: GET <path-redacted>")) << line;
  EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;

  testsupport::FakeRunner refusing;
  refusing.always("/companion/status", {401, "{}"});
  Harness r(refusing.address());
  ASSERT_TRUE(Diagnostics(control.url()).collect(*r.app, *r.app, *r.state));
  EXPECT_TRUE(r.saved()["errors"][0].get<std::string>().starts_with("runner_unreachable: "));

  testsupport::FakeRunner garbled;
  garbled.always("/companion/status", {200, "nope"});
  Harness g(garbled.address());
  ASSERT_TRUE(Diagnostics(control.url()).collect(*g.app, *g.app, *g.state));
  EXPECT_TRUE(g.saved()["errors"][0].get<std::string>().starts_with("runner_status_unreadable: "));
}

TEST(Collect, AnUnwritableReportStopsBeforeTheUpload) {
  testsupport::ControlService control;
  Harness h(downAddress());
  fs::create_directories(h.stateDir / "vemora-diagnostic.json" / "x");
  auto r = Diagnostics(control.url()).collect(*h.app, *h.app, *h.state);
  ASSERT_FALSE(r);
  EXPECT_TRUE(control.callsTo("/api/diagnostic").empty());
  EXPECT_TRUE(h.app->opened().empty());

  shell::HeadlessApp homeless{shell::Builder{}, shell::AppConfig{}, base::Environment()};
  auto none = Diagnostics(control.url()).collect(homeless, homeless, *h.state);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Diagnostics: no settings directory (")) << none.error();
  EXPECT_TRUE(none.error().ends_with(")"));
}

TEST(Collect, TheDefaultReceiverIsTheHostedHostOverHttps) {
  EXPECT_EQ(Diagnostics::default_receiver(), "https://app.vemora.app");
}

}  // namespace
}  // namespace desktop::diagnostics
