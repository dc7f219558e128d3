#include "runner/internal/httpapi/recordings_http.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "tests/support/control/control.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {
namespace {

using base::http::Request;
using base::http::ResponseRecorder;
using testsupport::ControlAnswer;
using testsupport::ControlService;
using testsupport::TempDir;

class RecordingsHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_->Home = home_.path();
    m_->Env = base::Environment({{"VEMORA_CONTROL_URL", control_.url() + "/"},
                                 {"VEMORA_M2M_TOKEN", " svc-token "},
                                 {"ANTHROPIC_API_KEY", "sk-user"}});
    ASSERT_TRUE(base::fs::makeDirAll(root_.path() + "/proj/.vemora"));
    ASSERT_TRUE(base::fs::makeDirAll(outside_.path() + "/secret"));
    ASSERT_TRUE(base::fs::writeFileAtomic(outside_ / "secret/key.webm", "private", 0600));
    ASSERT_TRUE(base::fs::symlink(outside_ / "secret", root_ / "proj/escape"));
    ASSERT_TRUE(base::fs::writeFileAtomic(clip_, video_, 0644));
  }

  ResponseRecorder upload(const base::json::Value& body) {
    return uploadRaw(base::json::encode(body));
  }
  ResponseRecorder uploadRaw(std::string body) {
    Request r("POST", "/recordings/upload", {}, std::move(body));
    ResponseRecorder w;
    http_.handleRecordingUpload(w, r);
    return w;
  }
  // A setting as the runner's entry hands it down; "" unsets it.
  void setting(const std::string& name, const std::string& value) {
    m_->Env = m_->Env.with(name, value);
  }
  static std::string err(const std::string& code, const std::string& message) {
    return base::json::encode(base::json::Value{{"error", code}, {"message", message}}) + "\n";
  }

  ControlService control_;
  TempDir home_;
  TempDir root_;
  TempDir outside_;
  std::string clip_ = root_ / "proj/.vemora/take 1.WebM";
  std::string video_ = std::string(200000, 'v') + "end";
  std::shared_ptr<workspace::Manager> m_ = std::make_shared<workspace::Manager>(root_.path());
  RecordingsHttp http_{m_};
};

const char* kNotLinked =
    "эта машина не связана с аккаунтом: положи бирюльку в VEMORA_M2M_TOKEN или "
    "~/.vemora/m2m.token, запись пока осталась на диске";

TEST_F(RecordingsHttpTest, SentWithTheBearerAloneAndRemovedOnSuccess) {
  control_.answerNext("POST", "/api/recordings",
                      ControlAnswer{201, R"({"id":"rec-1","url":"https://v/rec-1"})"});
  auto w = upload({{"path", "proj/.vemora/take 1.WebM"}, {"project", "demo"}, {"run", "r 1"}});
  EXPECT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"id\":\"rec-1\",\"url\":\"https://v/rec-1\"}\n");
  EXPECT_FALSE(base::fs::lstat(clip_));

  auto calls = control_.callsTo("/api/recordings");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].query, "case=&env=&project=demo&run=r+1");
  EXPECT_EQ(calls[0].headers.get("Authorization"), "Bearer svc-token");
  EXPECT_EQ(calls[0].headers.get("Content-Type"), "video/webm");
  EXPECT_FALSE(calls[0].headers.has("X-FH-Anthropic-Key"));
  EXPECT_EQ(calls[0].body, video_);
}

TEST_F(RecordingsHttpTest, ServiceRefusalsKeepTheFile) {
  struct Case {
    ControlAnswer answer;
    std::string want;
  } cases[] = {
      {{201, R"({"id":"rec-1"})"}, err("upload_failed", "облако ответило без адреса записи")},
      {{200, R"({"id":"rec-1","url":""})"},
       err("upload_failed", "облако ответило без адреса записи")},
      {{200, "not json"}, err("upload_failed", "облако ответило без адреса записи")},
      {{413, "too big", "text/plain"},
       err("upload_failed",
           "облако отказало (413 " + std::string(base::http::statusText(413)) + "): too big")},
  };
  for (const auto& c : cases) {
    control_.answerNext("POST", "/api/recordings", c.answer);
    auto w = upload({{"path", clip_}, {"project", "demo"}, {"case", "c&d"}, {"env", "ci"}});
    EXPECT_EQ(w.code(), 502);
    EXPECT_EQ(w.body(), c.want);
    EXPECT_TRUE(base::fs::lstat(clip_));
  }
  EXPECT_EQ(control_.callsTo("/api/recordings").back().query,
            "case=c%26d&env=ci&project=demo&run=");
}

TEST_F(RecordingsHttpTest, RefusedBeforeAnythingIsSent) {
  ASSERT_TRUE(base::fs::writeFileAtomic(root_ / "proj/main.txt", "source", 0644));
  ASSERT_TRUE(base::fs::symlink("take 1.WebM", root_ / "proj/.vemora/link.webm"));
  ASSERT_TRUE(base::fs::symlink(outside_ / "secret/key.webm", root_ / "proj/out.webm"));
  ASSERT_TRUE(base::fs::symlink("../../../up.webm", root_ / "proj/.vemora/up.webm"));
  const std::string badPath = err("bad_path", "путь ведёт наружу воркспейса");
  const std::string none = err("no_recording", "записи по этому пути нет");
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"{", 400, err("bad_request", "не разобрал заявку на заливку")},
      {R"({"path":"x.webm","project":3})", 400,
       err("bad_request", "не разобрал заявку на заливку")},
      {"{\"path\":\"" + std::string(64 << 10, 'a') + "\",\"project\":\"p\"}", 413,
       err("too_large", "request body exceeds 64 KiB")},
      {R"({"path":"x.webm"})", 400,
       err("bad_request", "project обязателен: без него записи негде лежать")},
      {R"({"path":"../x.webm","project":"p"})", 400, badPath},
      {R"({"path":"","project":"p"})", 400, badPath},
      {R"({"path":"proj/escape/key.webm","project":"p"})", 400, badPath},
      {R"({"path":"proj/out.webm","project":"p"})", 400, badPath},
      {R"({"path":"proj/.vemora/up.webm","project":"p"})", 400, badPath},
      {R"({"path":"proj/main.txt","project":"p"})", 404, none},
      {R"({"path":"proj/none.webm","project":"p"})", 404, none},
      {R"({"path":"proj/.vemora/link.webm","project":"p"})", 404, none},
      {R"({"path":"proj","project":"p"})", 404, none},
  };
  for (const auto& c : cases) {
    auto w = uploadRaw(c.body);
    EXPECT_EQ(w.code(), c.status) << c.body.substr(0, 80);
    EXPECT_EQ(w.body(), c.want) << c.body.substr(0, 80);
  }
  EXPECT_TRUE(base::fs::stat(root_ / "proj/main.txt"));
  EXPECT_TRUE(base::fs::stat(outside_ / "secret/key.webm"));
  EXPECT_TRUE(control_.callsTo("/api/recordings").empty());
}

TEST_F(RecordingsHttpTest, NoServiceTokenOrNoSafeAddress) {
  setting("VEMORA_M2M_TOKEN", "");
  auto w = upload({{"path", clip_}, {"project", "demo"}});
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(w.body(), err("device_not_linked", kNotLinked));
  setting("ANTHROPIC_API_KEY", "");
  w = upload({{"path", clip_}, {"project", "demo"}});
  EXPECT_EQ(w.code(), 409);

  // The token file counts as well; a plain-http address off this computer gets no token.
  ASSERT_TRUE(base::fs::makeDirAll(home_ / ".vemora"));
  ASSERT_TRUE(base::fs::writeFileAtomic(home_ / ".vemora/m2m.token", "file-token\n", 0600));
  setting("VEMORA_CONTROL_URL", "http://control.example");
  w = upload({{"path", clip_}, {"project", "demo"}});
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(base::json::parse(w.body())->value("error", ""), "upload_failed");
  EXPECT_TRUE(base::fs::stat(clip_));
  EXPECT_TRUE(control_.callsTo("/api/recordings").empty());
}

}  // namespace
}  // namespace runner::httpapi
