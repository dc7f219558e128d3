#pragma once

// A git server on loopback: `git http-backend` for every repository under one folder, behind
// Basic auth with one login and password. Requests without them are answered 401 with a Basic
// challenge, as a hosting service does, so git asks its askpass program. Every request is
// recorded with the credentials it carried.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/http.h"

namespace testsupport {

struct GitHttpRequest {
  std::string method;
  std::string target;
  std::string login;     // from the Basic credential; empty without one
  std::string password;  // likewise
  int status = 0;
};

class GitHttp {
 public:
  // Serves the repositories under `root` (http://.../<name>.git names root/<name>.git); throws
  // when it cannot listen.
  GitHttp(std::string root, std::string login, std::string password);
  ~GitHttp();
  GitHttp(const GitHttp&) = delete;
  GitHttp& operator=(const GitHttp&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  // "127.0.0.1:<port>".
  std::string host() const;

  std::vector<GitHttpRequest> requests() const;

 private:
  struct Server;
  void serve(base::http::ResponseWriter& w, base::http::Request& r);

  std::string root_;
  std::string login_;
  std::string password_;
  mutable std::mutex mu_;
  std::vector<GitHttpRequest> requests_;
  std::unique_ptr<Server> server_;
};

}  // namespace testsupport
