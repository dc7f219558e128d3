#include "desktop/src/ide/boot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/http/server.h"
#include "desktop/src/shell/headless_app.h"

namespace desktop::ide {
namespace {

using namespace std::chrono_literals;

TEST(BootInfo, AutoOpenTable) {
  struct Case {
    std::vector<std::string> args;
    bool autoOpen;
  };
  const Case cases[] = {
      {{"vemora"}, true},
      {{"vemora", "--background"}, false},
      {{"vemora", "x", "--palette", "y"}, false},
      {{"vemora", "--Background"}, true},
      {{"vemora", "--palette=1"}, true},
      {{"vemora", "--palettes"}, true},
      {{"--background"}, false},  // the program's own path is looked at too
  };
  for (const auto& c : cases) {
    auto j = boot_info(c.args, "https://app.vemora.app");
    EXPECT_EQ(shell::jsonText(j),
              std::string(R"({"webBase":"https://app.vemora.app","autoOpen":)") +
                  (c.autoOpen ? "true" : "false") + "}")
        << c.args.back();
  }
}

TEST(FolderAnswer, PathsAndAddresses) {
  EXPECT_EQ(folder_answer_text("/home/me/project"), "/home/me/project");
  EXPECT_EQ(folder_answer_text("file:///home/me/my%20project"), "/home/me/my project");
  EXPECT_EQ(folder_answer_text("file://localhost/srv/x"), "/srv/x");
  EXPECT_EQ(folder_answer_text("sftp://host/dir"), "sftp://host/dir");
  EXPECT_EQ(folder_answer_text("/home/\xff"
                               "bad"),
            "/home/\xef\xbf\xbd"
            "bad");
  EXPECT_EQ(folder_answer_text("file:///tmp/%FF"), "/tmp/\xef\xbf\xbd");
}

TEST(PickFolder, TheChoiceOrNull) {
  shell::AppConfig c;
  c.info = {"Vemora", "0.7.84", "com.vemora.desktop"};
  shell::HeadlessApp app(shell::Builder{}, c);
  ASSERT_TRUE(app.start());
  app.queueFolderAnswer("file:///home/me/a%20b");
  app.queueFolderAnswer(std::nullopt);
  for (std::optional<std::string> want :
       {std::optional<std::string>("/home/me/a b"), std::optional<std::string>()}) {
    std::promise<std::optional<std::string>> got;
    pick_folder(app, app, [&](std::optional<std::string> p) { got.set_value(std::move(p)); });
    EXPECT_EQ(got.get_future().get(), want);
  }
}

// A loopback stand-in for the web IDE's host.
class WebHost {
 public:
  WebHost() {
    auto l = base::http::Listener::listen("127.0.0.1:0");
    if (!l) return;
    address_ = "http://" + l->address();
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); });
    thread_ =
        std::thread([this, l = std::move(*l)]() mutable { (void)server_->serve(std::move(l)); });
  }
  ~WebHost() {
    release_.set_value();
    if (server_) server_->close();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& address() const { return address_; }

 private:
  void serve(base::http::ResponseWriter& w, base::http::Request& r) {
    const std::string& p = r.path();
    int status = 200;
    if (p == "/moved") {
      w.header().set("Location", address_ + "/");
      status = 302;
    } else if (p == "/missing") {
      status = 404;
    } else if (p == "/broken") {
      status = 500;
    } else if (p == "/slow") {
      released_.wait_for(3s);
    }
    w.writeHeader(status);
    (void)w.write("ok");
  }

  std::string address_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
};

TEST(CloudReachable, StatusesRedirectsAndSilence) {
  WebHost host;
  ASSERT_FALSE(host.address().empty());
  EXPECT_TRUE(probe_web_base(host.address()));
  EXPECT_TRUE(probe_web_base(host.address() + "/moved"));
  EXPECT_FALSE(probe_web_base(host.address() + "/missing"));
  EXPECT_FALSE(probe_web_base(host.address() + "/broken"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_web_base(host.address() + "/slow"));
  // The stand-in answers after 3 s: a false before that is the time-out's.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2400ms);
}

TEST(CloudReachable, ARefusedPort) {
  std::string address;
  {
    auto l = base::http::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    address = "http://" + l->address();
  }  // closed: nothing listens there now
  EXPECT_FALSE(probe_web_base(address));
}

TEST(CloudReachable, TheCommandBodyUsesTheWebBase) {
  WebHost host;
  shell::AppConfig c;
  c.info = {"Vemora", "0.7.84", "com.vemora.desktop"};
  shell::HeadlessApp app(shell::Builder{}, c);
  ASSERT_TRUE(app.start());
  // Only the stand-in answers yes, so a yes shows the probe went to this base.
  for (auto [path, want] : {std::pair{"", true}, std::pair{"/missing", false}}) {
    runner_link::RunnerState state("t", host.address() + path, "/tmp/none/workspaces");
    std::promise<bool> got;
    cloud_reachable(app, state, [&](bool ok) { got.set_value(ok); });
    EXPECT_EQ(got.get_future().get(), want) << path;
  }
}

TEST(HasCliFlag, ExactMatchesOnly) {
  auto args = process_args();
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(has_cli_flag(args[0]));  // the program path counts
  EXPECT_FALSE(has_cli_flag("--palette"));
  EXPECT_FALSE(has_cli_flag(args[0] + " "));
}

}  // namespace
}  // namespace desktop::ide
