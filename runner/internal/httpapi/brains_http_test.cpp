#include "runner/internal/httpapi/brains_http.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "base/http/server.h"
#include "runner/internal/httpapi/server.h"
#include "tests/support/docker/docker.h"
#include "tests/support/loopback_server.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {
namespace {

using base::json::Value;

const std::string kBrainsToken(64, 'b');

// A body of `n` zero bytes made as it is read.
class ZeroBody : public base::http::BodySource {
 public:
  explicit ZeroBody(int64_t n) : left_(n) {}
  base::Result<size_t> read(std::span<char> buf) override {
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, int64_t(buf.size())));
    std::memset(buf.data(), 0, n);
    left_ -= int64_t(n);
    return n;
  }

 private:
  int64_t left_;
};

class BrainsHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.setContainers(Value::array({Value{{"Id", std::string(64, 'a')},
                                              {"Names", Value::array({"/pg"})},
                                              {"State", "running"},
                                              {"Ports", Value::array()}}}));
    brains::Config cfg;
    cfg.Image = "vemora/korvel:test";
    cfg.Postgres = "pg";
    cfg.PostgresPassword = "pw";
    auto manager =
        std::make_shared<brains::Manager>(cfg, std::make_shared<brains::ClientEngine>(client_));
    server_ = NewServer(std::make_shared<workspace::Manager>(workspace::Manager{dir_.path()}),
                        kBrainsToken, {}, nullptr, {WithBrains(manager)});
    server_->Register(mux_);
  }
  void TearDown() override { server_.reset(); }

  base::http::ResponseRecorder call(const std::string& method, const std::string& target,
                                    std::string body = {}) {
    base::http::Request r(method, target,
                          base::http::Headers{{"Authorization", "Bearer " + kBrainsToken}},
                          std::move(body));
    base::http::ResponseRecorder w;
    mux_.serveHTTP(w, r);
    return w;
  }

  testsupport::DockerEngine engine_;
  docker::Client client_{engine_.socket(), std::chrono::seconds(10)};
  testsupport::TempDir dir_;
  std::unique_ptr<Server> server_;
  base::http::Mux mux_;
};

TEST_F(BrainsHttpTest, Answers) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/brains", "", 200, R"j({"brains":[]})j"},
      {"POST", "/brains", "", 400,
       R"j({"error":"bad_request","message":"expected a JSON object: EOF"})j"},
      {"POST", "/brains", R"j({"id":"Bad"})j", 400,
       R"j({"error":"provision_failed","message":"brain id must be 3–32 chars of [a-z0-9-] and start with a letter or digit (got \"Bad\")","brain":{"id":"Bad","state":"error","message":"brain id must be 3–32 chars of [a-z0-9-] and start with a letter or digit (got \"Bad\")","createdAt":"0001-01-01T00:00:00Z"}})j"},
      {"POST", "/brains/Bad/token", "{}", 400,
       R"j({"error":"invalid_brain_id","message":"brain id must be 3–32 chars of [a-z0-9-] and start with a letter or digit (got \"Bad\")"})j"},
      {"POST", "/brains/notes/token", R"j({"name":"-x"})j", 400,
       R"j({"error":"bad_request","message":"a token name may not begin with \"-\""})j"},
      {"POST", "/brains/notes/import", R"j({"path":"  "})j", 400,
       R"j({"error":"bad_request","message":"path is required"})j"},
      {"POST", "/brains/notes/graph", "", 502,
       R"j({"error":"brain_error","message":"docker: No such container: korvel-brain-notes"})j"},
  };
  for (const auto& c : cases) {
    auto w = call(c.method, c.target, c.body);
    EXPECT_EQ(w.code(), c.status) << c.target << " " << c.body;
    EXPECT_EQ(w.body(), c.answer + "\n") << c.target << " " << c.body;
  }
}

TEST_F(BrainsHttpTest, UploadLimit) {
  for (int64_t extra : {0, 1}) {
    base::http::Request r("POST", "/brains/notes/upload",
                          base::http::Headers{{"Authorization", "Bearer " + kBrainsToken}},
                          std::make_unique<ZeroBody>(kMaxBrainUpload + extra), -1);
    base::http::ResponseRecorder w;
    mux_.serveHTTP(w, r);
    EXPECT_EQ(w.code(), 502);
    auto v = base::json::parse(w.body());
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["error"], "brain_error");
    std::string m = (*v)["message"];
    // At the limit the body reaches the archive reader; past it the copy fails.
    EXPECT_EQ(m.starts_with("upload interrupted: "), extra == 1) << m;
  }
}

TEST_F(BrainsHttpTest, SnapshotStreamsWithItsDigest) {
  testsupport::DockerExecScript s;
  s.frames = {{1, "CREATE TABLE t (x int);\n-- PostgreSQL database dump complete\n"}};
  engine_.queueExec(s);
  auto w = call("POST", "/brains/notes/snapshot");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.headers().get("Content-Type"), "application/gzip");
  EXPECT_EQ(w.headers().get("X-Brain-Snapshot-Size"), std::to_string(w.body().size()));
  EXPECT_EQ(w.headers().get("X-Brain-Snapshot-Sha256").size(), 64u);
  EXPECT_EQ(w.headers().get("Content-Length"), "");
  EXPECT_EQ(w.body().substr(0, 2), "\x1f\x8b");
}

// An event stream that sends its first event, then waits for the test to let it finish.
struct SlowStream {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::string target, auth, body;

  void serve(base::http::ResponseWriter& w, base::http::Request& r) {
    {
      std::lock_guard lock(mu);
      target = r.rawPath() + (r.rawQuery().empty() ? "" : "?" + r.rawQuery());
      auth = r.header("Authorization");
      auto b = r.readBody();
      body = b ? *b : "";
    }
    w.header().set("Content-Type", "text/event-stream");
    w.header().set("Mcp-Session-Id", "s1");
    w.writeHeader(200);
    (void)w.write("data: first\n\n");
    (void)w.flush();
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    lock.unlock();
    (void)w.write("data: last\n\n");
  }
};

TEST_F(BrainsHttpTest, ProxyStreamsEventsToTheBrain) {
  SlowStream stub;
  testsupport::LoopbackServer brain(
      "brain", [&](base::http::ResponseWriter& w, base::http::Request& r) { stub.serve(w, r); });
  engine_.setContainers(
      Value::array({Value{{"Id", std::string(64, 'c')},
                          {"Names", Value::array({"/korvel-brain-notes"})},
                          {"State", "running"},
                          {"Ports", Value::array({Value{{"IP", "127.0.0.1"},
                                                        {"PrivatePort", 3131},
                                                        {"PublicPort", brain.port()},
                                                        {"Type", "tcp"}}})}},
                    Value{{"Id", std::string(64, 'd')},
                          {"Names", Value::array({"/korvel-brain-bare"})},
                          {"State", "running"},
                          {"Ports", Value::array()}}}));
  auto l = base::http::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  int port = l->port();
  base::http::Server front(
      [&](base::http::ResponseWriter& w, base::http::Request& r) { mux_.serveHTTP(w, r); });
  std::thread serving([&, l = std::move(*l)]() mutable { (void)front.serve(std::move(l)); });

  base::http::Client client;
  struct Case {
    std::string query;
    std::string auth;
    std::string forwarded;
  } cases[] = {
      {"?token=" + kBrainsToken + "&x=1", "Bearer brain-key", "Bearer brain-key"},
      {"", "Bearer " + kBrainsToken, ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(stub.mu);
      stub.release = false;
    }
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/brains/notes/mcp{}", port, c.query);
    req.headers.set("Authorization", c.auth);
    req.headers.set("Content-Type", "application/json");
    req.headers.set("X-Other", "dropped");
    req.body = R"({"jsonrpc":"2.0"})";
    std::string got;
    int status = 0;
    auto res = client.stream(
        base::Context::background(), req,
        [&](std::string_view d) -> base::Status {
          got.append(d);
          if (got.find("data: first") != std::string::npos) {
            // The first event arrived while the brain still holds the stream open.
            std::lock_guard lock(stub.mu);
            stub.release = true;
            stub.cv.notify_all();
          }
          return {};
        },
        [&](const base::http::ClientResponse& h) -> base::Status {
          status = h.status;
          EXPECT_EQ(h.headers.get("Mcp-Session-Id"), "s1");
          return {};
        });
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(got, "data: first\n\ndata: last\n\n");
    std::lock_guard lock(stub.mu);
    EXPECT_EQ(stub.target, "/mcp");
    EXPECT_EQ(stub.auth, c.forwarded);
    EXPECT_EQ(stub.body, R"({"jsonrpc":"2.0"})");
  }
  auto bare = call("GET", "/brains/bare/mcp");
  EXPECT_EQ(bare.code(), 404);
  EXPECT_EQ(bare.body(),
            R"({"error":"not_found","message":"no running brain with that id on this node"})"
            "\n");
  front.close();
  serving.join();
}

}  // namespace
}  // namespace runner::httpapi
