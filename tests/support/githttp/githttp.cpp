#include "tests/support/githttp/githttp.h"

#include <stdlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "tests/support/loopback_server.h"

namespace testsupport {

namespace http = base::http;

struct GitHttp::Server : LoopbackServer {
  using LoopbackServer::LoopbackServer;
};

GitHttp::GitHttp(std::string root, std::string login, std::string password)
    : root_(std::move(root)), login_(std::move(login)), password_(std::move(password)) {
  server_ = std::make_unique<Server>(
      "git http stand-in",
      [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); });
}

GitHttp::~GitHttp() { server_->close(); }

std::string GitHttp::url() const { return "http://" + server_->address(); }
std::string GitHttp::host() const { return server_->address(); }

std::vector<GitHttpRequest> GitHttp::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void GitHttp::serve(http::ResponseWriter& w, http::Request& r) {
  GitHttpRequest rec{r.method(), r.target(), {}, {}, 0};
  if (std::string auth = r.header("Authorization"); auth.starts_with("Basic ")) {
    std::string pair = base::base64Decode(base::trim(auth.substr(6))).value_or("");
    size_t colon = pair.find(':');
    rec.login = pair.substr(0, colon);
    if (colon != std::string::npos) rec.password = pair.substr(colon + 1);
  }
  auto record = [&](int status) {
    rec.status = status;
    std::lock_guard lk(mu_);
    requests_.push_back(rec);
  };
  if (rec.login != login_ || rec.password != password_ || login_.empty()) {
    record(401);
    w.header().set("WWW-Authenticate", R"(Basic realm="git")");
    w.header().set("Content-Type", "text/plain");
    w.writeHeader(401);
    (void)w.write("Authentication required\n");
    return;
  }
  auto body = r.readBody(std::numeric_limits<uint32_t>::max());
  if (!body) {
    record(400);
    w.writeHeader(400);
    return;
  }

  base::proc::Command cmd;
  cmd.argv = {"git", "http-backend"};
  std::vector<std::string> env = {
      "GIT_PROJECT_ROOT=" + root_,
      "GIT_HTTP_EXPORT_ALL=1",
      "GIT_CONFIG_NOSYSTEM=1",
      "REQUEST_METHOD=" + r.method(),
      "PATH_INFO=" + r.path(),
      "QUERY_STRING=" + r.rawQuery(),
      "CONTENT_TYPE=" + r.header("Content-Type"),
      "CONTENT_LENGTH=" + std::to_string(body->size()),
      "REMOTE_USER=" + rec.login,
      "REMOTE_ADDR=127.0.0.1",
  };
  if (const char* p = ::getenv("PATH")) env.push_back(std::string("PATH=") + p);
  if (const char* h = ::getenv("HOME")) env.push_back(std::string("HOME=") + h);
  if (std::string enc = r.header("Content-Encoding"); !enc.empty()) {
    env.push_back("HTTP_CONTENT_ENCODING=" + enc);
  }
  if (std::string proto = r.header("Git-Protocol"); !proto.empty()) {
    env.push_back("GIT_PROTOCOL=" + proto);
  }
  cmd.env = std::move(env);
  cmd.stdinMode = base::proc::Stdin::kText;
  cmd.stdinText = std::move(*body);
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.stderrMode = base::proc::Output::kCapture;
  cmd.captureLimit = std::numeric_limits<size_t>::max();
  cmd.timeout = std::chrono::seconds(60);
  base::proc::Outcome o = base::proc::run(r.context(), std::move(cmd));
  if (!o.ok() && o.stdoutText.empty()) {
    record(500);
    w.writeHeader(500);
    (void)w.write(o.stderrText);
    return;
  }

  // A CGI answer: header lines, a blank line, the body.
  std::string_view out = o.stdoutText;
  size_t split = out.find("\r\n\r\n");
  size_t skip = 4;
  if (size_t lf = out.find("\n\n"); lf != std::string_view::npos && lf < split) {
    split = lf;
    skip = 2;
  }
  std::string_view head = split == std::string_view::npos ? out : out.substr(0, split);
  std::string_view rest = split == std::string_view::npos ? "" : out.substr(split + skip);
  int status = 200;
  for (const auto& line : base::split(head, '\n')) {
    std::string l = base::trim(line);
    size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string name = l.substr(0, colon), value = base::trim(l.substr(colon + 1));
    if (base::equalFold(name, "Status")) {
      status = std::atoi(value.c_str());
      continue;
    }
    w.header().set(name, value);
  }
  record(status);
  w.writeHeader(status);
  (void)w.write(rest);
}

}  // namespace testsupport
